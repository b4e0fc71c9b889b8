// The hand-over from the relay reader to the WireGuard device's receive function: a bounded
// queue of relayed datagrams in pooled 65,535-byte buffers. The relay reader never waits on
// it: what does not fit is dropped. A descriptor turns readable while datagrams wait or once
// closed, so the receive function can sleep on it together with the UDP socket. Once the pool
// has warmed up nothing is allocated.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "magicsock/ready_signal.h"
#include "wg/bind.h"

namespace tavrin::magicsock {

inline constexpr size_t kDatagramBufferSize = 65535;
inline constexpr size_t kInboundQueueSize = 256;

struct DatagramBuffer {
  std::array<uint8_t, kDatagramBufferSize> bytes;
};
using BufferPtr = std::unique_ptr<DatagramBuffer>;

// One received datagram waiting for the device.
struct Inbound {
  BufferPtr buf;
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

  // Moves up to out.size() queued datagrams into out without waiting; 0 when none wait or
  // once closed.
  size_t TryTake(std::span<Inbound> out);
  // Gives the buffers of taken datagrams back.
  void Recycle(std::span<Inbound> taken);

  // Readable (level-triggered) while datagrams wait and for good once closed.
  ReadyHandle ReadyFd() const { return ready_->Native(); }

  // Refuses new datagrams, makes ReadyFd readable and returns the queued buffers to the pool.
  void Close();

  // Buffers made so far; bounded by the capacity and one receive batch.
  size_t BuffersMade() const;

 private:
  InboundQueue(std::unique_ptr<ReadySignal> ready, size_t capacity);
  BufferPtr popFreeLocked() REQUIRES(mu_);
  void setReadyLocked(bool ready) REQUIRES(mu_);

  const std::unique_ptr<ReadySignal> ready_;
  mutable Mutex mu_;
  std::vector<Inbound> ring_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  bool signalled_ GUARDED_BY(mu_) = false;
  std::vector<BufferPtr> free_ GUARDED_BY(mu_);
  size_t made_ GUARDED_BY(mu_) = 0;
};

}  // namespace tavrin::magicsock
