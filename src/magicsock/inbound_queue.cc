/*
 * A bounded ring of Inbound slots under one mutex, with buffers drawn from a pool. OfferCopy fills
 * the slot after the last queued one. TryTake moves items from head_ out to the caller, and
 * Recycle later returns their buffers. The ready signal is written only when its state flips, and
 * signalled_ tracks that state.
 */
#include "magicsock/inbound_queue.h"

#include <algorithm>
#include <cstring>


namespace tavrin::magicsock {

Result<std::unique_ptr<InboundQueue>> InboundQueue::Create(size_t capacity) {
  auto ready = ReadySignal::Create();
  if (!ready) return Fail(ready.error());
  return std::unique_ptr<InboundQueue>(new InboundQueue(std::move(*ready), capacity));
}

InboundQueue::InboundQueue(std::unique_ptr<ReadySignal> ready, size_t capacity)
    : ready_(std::move(ready)), ring_(capacity), pool_(capacity + kMaxTake) {}

InboundQueue::~InboundQueue() = default;

void InboundQueue::setReadyLocked(bool ready) {
  // Skipping unchanged states means each offer to an already non-empty queue leaves the descriptor
  // alone.
  if (ready == signalled_) return;
  ready_->Set(ready);
  signalled_ = ready;
}

bool InboundQueue::OfferCopy(std::span<const uint8_t> data, wg::EndpointPtr peer) {
  MutexLock lock(mu_);
  if (closed_ || count_ == ring_.size()) return false;
  Inbound& item = ring_[(head_ + count_) % ring_.size()];
  // Data longer than kDatagramBufferSize is cut to that size rather than refused.
  item.length = std::min(data.size(), kDatagramBufferSize);
  item.buf = pool_.Take(item.length);
  std::memcpy(item.buf.data(), data.data(), item.length);
  item.peer = std::move(peer);
  count_++;
  setReadyLocked(true);
  return true;
}

size_t InboundQueue::TryTake(std::span<Inbound> out) {
  MutexLock lock(mu_);
  if (closed_) return 0;
  size_t n = std::min({out.size(), count_, kMaxTake});
  for (size_t i = 0; i < n; i++) {
    out[i] = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  if (count_ == 0) setReadyLocked(false);
  return n;
}

void InboundQueue::Recycle(std::span<Inbound> taken) {
  MutexLock lock(mu_);
  for (Inbound& item : taken) {
    pool_.Give(std::move(item.buf));
    item.peer.reset();
  }
}

void InboundQueue::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  for (; count_ > 0; count_--) {
    pool_.Give(std::move(ring_[head_].buf));
    ring_[head_].peer.reset();
    head_ = (head_ + 1) % ring_.size();
  }
  setReadyLocked(true);
}

size_t InboundQueue::TrimPool() {
  MutexLock lock(mu_);
  return pool_.Trim();
}

size_t InboundQueue::BuffersMade() const {
  MutexLock lock(mu_);
  return pool_.BuffersMade();
}

size_t InboundQueue::BytesHeld() const {
  MutexLock lock(mu_);
  return pool_.BytesHeld();
}

}  // namespace tavrin::magicsock
