#include "magicsock/inbound_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "wg/os_error.h"

namespace tavrin::magicsock {

Result<std::unique_ptr<InboundQueue>> InboundQueue::Create(size_t capacity) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(wg::OsError("eventfd"));
  return std::unique_ptr<InboundQueue>(new InboundQueue(fd, capacity));
}

InboundQueue::InboundQueue(int readyFd, size_t capacity) : ready_(readyFd), ring_(capacity) {
  // Room for every buffer that can come back, so returning one never allocates.
  free_.reserve(capacity + 128);
}

InboundQueue::~InboundQueue() { ::close(ready_); }

BufferPtr InboundQueue::popFreeLocked() {
  if (free_.empty()) {
    made_++;
    return std::make_unique_for_overwrite<DatagramBuffer>();  // no zeroing of 64 KiB
  }
  BufferPtr b = std::move(free_.back());
  free_.pop_back();
  return b;
}

void InboundQueue::setReadyLocked(bool ready) {
  if (ready == signalled_) return;
  uint64_t v = 1;
  ssize_t r = ready ? ::write(ready_, &v, sizeof v) : ::read(ready_, &v, sizeof v);
  (void)r;  // a nonblocking eventfd only refuses at a count it never reaches here
  signalled_ = ready;
}

bool InboundQueue::OfferCopy(std::span<const uint8_t> data, wg::EndpointPtr peer) {
  std::lock_guard lock(mu_);
  if (closed_ || count_ == ring_.size()) return false;
  Inbound& item = ring_[(head_ + count_) % ring_.size()];
  item.buf = popFreeLocked();
  item.length = std::min(data.size(), kDatagramBufferSize);
  std::memcpy(item.buf->bytes.data(), data.data(), item.length);
  item.peer = std::move(peer);
  count_++;
  setReadyLocked(true);
  return true;
}

size_t InboundQueue::TryTake(std::span<Inbound> out) {
  std::lock_guard lock(mu_);
  if (closed_) return 0;
  size_t n = std::min(out.size(), count_);
  for (size_t i = 0; i < n; i++) {
    out[i] = std::move(ring_[head_]);
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  if (count_ == 0) setReadyLocked(false);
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
  std::lock_guard lock(mu_);
  closed_ = true;
  for (; count_ > 0; count_--) {
    free_.push_back(std::move(ring_[head_].buf));
    ring_[head_].peer.reset();
    head_ = (head_ + 1) % ring_.size();
  }
  setReadyLocked(true);
}

size_t InboundQueue::BuffersMade() const {
  std::lock_guard lock(mu_);
  return made_;
}

}  // namespace tavrin::magicsock
