#include "relay/recv_queue.h"

#include <algorithm>


namespace tavrin::relay {

namespace {
// Room for a full-size WireGuard datagram from the start; larger packets grow their slot once.
constexpr size_t kTypicalPacket = 2048;
}  // namespace

RecvQueue::RecvQueue() {
  for (auto& s : slots_) s.data.reserve(kTypicalPacket);
}

bool RecvQueue::Offer(const magicsock::KeyHashBytes& from, std::span<const uint8_t> data) {
  bool wasEmpty = false;
  {
    MutexLock lock(mu_);
    wasEmpty = count_ == 0;
    if (closed_ || count_ == kCapacity) return false;
    Slot& s = slots_[(head_ + count_) % kCapacity];
    s.from = from;
    s.data.assign(data.begin(), data.end());
    ++count_;
  }
  // Receivers wait only on an empty queue: later packets need no wake-up of their own.
  if (wasEmpty) ready_.notify_one();
  return true;
}

Result<size_t> RecvQueue::Take(magicsock::KeyHashBytes& from, std::span<uint8_t> out) {
  MutexLock lock(mu_);
  ready_.wait(lock, [&]() REQUIRES(mu_) { return closed_ || count_ > 0; });
  if (closed_) return Fail(ErrClientClosed);
  Slot& s = slots_[head_];
  from = s.from;
  size_t n = s.data.size();
  std::copy_n(s.data.begin(), std::min(n, out.size()), out.begin());
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return n;
}

void RecvQueue::Close() {
  {
    MutexLock lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace tavrin::relay
