#include "magicsock/inbound_queue.h"

#include <algorithm>
#include <cstring>

namespace tavrin::magicsock {

InboundQueue::InboundQueue(size_t capacity) : ring_(capacity) {
  // Room for every buffer that can come back, so returning one never allocates.
  free_.reserve(capacity * 2 + 2 * 128);
}

BufferPtr InboundQueue::popFreeLocked() {
  if (free_.empty()) {
    made_++;
    return std::make_unique_for_overwrite<DatagramBuffer>();  // no zeroing of 64 KiB
  }
  BufferPtr b = std::move(free_.back());
  free_.pop_back();
  return b;
}

BufferPtr InboundQueue::Get() {
  std::lock_guard lock(mu_);
  return popFreeLocked();
}

size_t InboundQueue::Offer(std::span<Delivery> batch) {
  size_t queued = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    for (Delivery& d : batch) {
      if (count_ == ring_.size()) break;
      Inbound& item = ring_[(head_ + count_) % ring_.size()];
      item.buf = std::move(*d.slot);
      item.length = d.length;
      item.peer = std::move(d.peer);
      *d.slot = popFreeLocked();
      count_++;
      queued++;
    }
  }
  if (queued > 0) ready_.notify_one();
  return queued;
}

bool InboundQueue::OfferCopy(std::span<const uint8_t> data, wg::EndpointPtr peer) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || count_ == ring_.size()) return false;
    Inbound& item = ring_[(head_ + count_) % ring_.size()];
    item.buf = popFreeLocked();
    item.length = std::min(data.size(), kDatagramBufferSize);
    std::memcpy(item.buf->bytes.data(), data.data(), item.length);
    item.peer = std::move(peer);
    count_++;
  }
  ready_.notify_one();
  return true;
}

size_t InboundQueue::Take(std::span<Inbound> out) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return closed_ || count_ > 0; });
  if (closed_) return 0;
  size_t n = std::min(out.size(), count_);
  for (size_t i = 0; i < n; i++) {
    out[i] = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  return n;
}

void InboundQueue::Recycle(std::span<Inbound> taken) {
  std::lock_guard lock(mu_);
  for (Inbound& item : taken) {
    if (item.buf) free_.push_back(std::move(item.buf));
    item.peer.reset();
  }
}

void InboundQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (; count_ > 0; count_--) {
      free_.push_back(std::move(ring_[head_].buf));
      ring_[head_].peer.reset();
      head_ = (head_ + 1) % ring_.size();
    }
  }
  ready_.notify_all();
}

size_t InboundQueue::BuffersMade() const {
  std::lock_guard lock(mu_);
  return made_;
}

}  // namespace tavrin::magicsock
