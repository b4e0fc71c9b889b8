/*
 * Holds the frames for one node, per sender, under a byte limit across all senders. Push appends a
 * frame to its sender's buffer. While over the limit, it first drops the newest frames of the
 * sender holding the most bytes. Take drains frames round robin, one per sender per turn, then
 * discards senders left empty.
 */
#include "relay_queue.h"

#include <algorithm>

namespace tavrin::devcontrol {

namespace {
// Consumed bytes are moved out once they are this many and half the buffer, so a sender that
// never runs dry does not grow its buffer without end.
constexpr size_t kCompactAt = 64 * 1024;
}  // namespace

// Linear search. A new sender goes at the end, so its turn comes after those already waiting.
RelayQueue::Sender& RelayQueue::SenderOf(const relay::KeyHashBytes& from) {
  for (auto& s : senders_) {
    if (s.from == from) return s;
  }
  senders_.push_back(Sender{.from = from});
  return senders_.back();
}

RelayQueue::Sender* RelayQueue::Longest() {
  // Among equal senders, max_element returns the first.
  auto it = std::ranges::max_element(senders_, {}, &Sender::queued);
  return it == senders_.end() ? nullptr : &*it;
}

void RelayQueue::DropNewest(Sender& s) {
  uint32_t size = s.sizes.back();
  s.sizes.pop_back();
  s.data.resize(s.data.size() - size);
  total_ -= size;
}

size_t RelayQueue::Push(const relay::KeyHashBytes& from, std::span<const uint8_t> header,
                        std::span<const uint8_t> payload) {
  const size_t size = header.size() + payload.size();
  // A frame larger than the whole limit is refused without touching the queue.
  if (size > limit_) return 1;
  size_t dropped = 0;
  Sender* s = &SenderOf(from);
  while (total_ + size > limit_) {
    Sender* longest = Longest();
    // Room is made only from another sender that still holds more than this sender would with the
    // new frame; otherwise the new frame is dropped, and frames already dropped stay dropped. For
    // example, with limit 100, A holding 80 and B holding 10 pushing 20: 80 > 30, so A's newest
    // frames go until the new frame fits.
    if (longest == s || longest->queued() <= s->queued() + size) return dropped + 1;
    DropNewest(*longest);
    ++dropped;
  }
  // An empty sender's buffer restarts from zero. Otherwise consumed bytes are erased once head
  // reaches kCompactAt and at least half the buffer.
  if (s->sizes.empty()) {
    s->data.clear();
    s->head = 0;
  } else if (s->head >= kCompactAt && s->head * 2 >= s->data.size()) {
    s->data.erase(s->data.begin(), s->data.begin() + static_cast<ptrdiff_t>(s->head));
    s->head = 0;
  }
  s->data.insert(s->data.end(), header.begin(), header.end());
  s->data.insert(s->data.end(), payload.begin(), payload.end());
  s->sizes.push_back(static_cast<uint32_t>(size));
  total_ += size;
  return dropped;
}

void RelayQueue::Take(std::vector<uint8_t>& out, size_t batch) {
  // Frames are added whole, so out may exceed batch by up to one frame.
  while (out.size() < batch && total_ > 0) {
    if (next_ >= senders_.size()) next_ = 0;
    Sender& s = senders_[next_++];
    if (s.sizes.empty()) continue;
    uint32_t size = s.sizes.front();
    s.sizes.pop_front();
    auto first = s.data.begin() + static_cast<ptrdiff_t>(s.head);
    out.insert(out.end(), first, first + size);
    s.head += size;
    total_ -= size;
  }
  DropIdle();
}

void RelayQueue::DropIdle() {
  // Erasing senders before next_ shifts later ones down, so next_ drops by the number erased ahead
  // of it and the same sender keeps its turn. For example, with next_ 3 and one empty sender among
  // the first three, next_ becomes 2.
  size_t before = 0;  // idle senders ahead of the next turn
  for (size_t i = 0; i < next_ && i < senders_.size(); ++i) before += senders_[i].sizes.empty();
  std::erase_if(senders_, [](const Sender& s) { return s.sizes.empty(); });
  next_ -= before;
  if (next_ >= senders_.size()) next_ = 0;
}

}  // namespace tavrin::devcontrol
