// The hand-over from the relay reader to the WireGuard device's receive function: a bounded
// queue of relayed datagrams in pooled buffers sized to them. The relay reader never waits on
// it: what does not fit is dropped. A descriptor turns readable while datagrams wait or once
// closed, so the receive function can sleep on it together with the UDP socket. Once the pool
// has warmed up nothing is allocated; TrimPool gives a burst's buffers back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "magicsock/datagram_pool.h"
#include "magicsock/ready_signal.h"
#include "wg/bind.h"

namespace tavrin::magicsock {

inline constexpr size_t kInboundQueueSize = 256;
// The most datagrams one TryTake hands out: a receive batch.
inline constexpr size_t kMaxTake = 128;

// One received datagram waiting for the device.
struct Inbound {
  DatagramBuffer buf;
  size_t length = 0;
  wg::EndpointPtr peer;
};

class InboundQueue {
 public:
  // Fails only when no descriptor (or event) can be had for ReadyFd.
  static Result<std::unique_ptr<InboundQueue>> Create(size_t capacity = kInboundQueueSize);
  ~InboundQueue();
  InboundQueue(const InboundQueue&) = delete;
  InboundQueue& operator=(const InboundQueue&) = delete;

  // Queues a copy of data without waiting; false when dropped (full or closed).
  bool OfferCopy(std::span<const uint8_t> data, wg::EndpointPtr peer);

  // Moves up to out.size() (at most kMaxTake) queued datagrams into out without waiting; 0
  // when none wait or once closed.
  size_t TryTake(std::span<Inbound> out);
  // Gives the buffers of taken datagrams back.
  void Recycle(std::span<Inbound> taken);

  // Readable (level-triggered) while datagrams wait and for good once closed.
  ReadyHandle ReadyFd() const { return ready_->Native(); }

  // Refuses new datagrams, makes ReadyFd readable and returns the queued buffers to the pool.
  void Close();

  // Frees the pool's spare buffers that went unused since the last call, down to its
  // reserve; returns the bytes freed.
  size_t TrimPool();

  // Buffers made so far; at one time no more than the capacity and one receive batch.
  size_t BuffersMade() const;
  // Bytes in the pool's buffers, queued, taken or spare.
  size_t BytesHeld() const;

 private:
  InboundQueue(std::unique_ptr<ReadySignal> ready, size_t capacity);
  void setReadyLocked(bool ready) REQUIRES(mu_);

  const std::unique_ptr<ReadySignal> ready_;
  mutable Mutex mu_;
  std::vector<Inbound> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool signalled_ GUARDED_BY(mu_) = false;
  DatagramPool pool_ GUARDED_BY(mu_);
};

}  // namespace tavrin::magicsock
