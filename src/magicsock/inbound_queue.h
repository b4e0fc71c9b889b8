// The hand-over from the socket layer's readers to the WireGuard device's receive loop: a
// bounded queue of received datagrams in pooled 65,535-byte buffers. Readers never wait on it:
// what does not fit is dropped and its buffer stays with the reader for the next read. One
// lock per batch in each direction; once the pool has warmed up nothing is allocated.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "wg/bind.h"

namespace tavrin::magicsock {

inline constexpr size_t kDatagramBufferSize = 65535;
inline constexpr size_t kInboundQueueSize = 256;

struct DatagramBuffer {
  std::array<uint8_t, kDatagramBufferSize> bytes;
};
using BufferPtr = std::unique_ptr<DatagramBuffer>;

// One received WireGuard datagram waiting for the device.
struct Inbound {
  BufferPtr buf;
  size_t length = 0;
  wg::EndpointPtr peer;
};

class InboundQueue {
 public:
  explicit InboundQueue(size_t capacity = kInboundQueueSize);

  // A datagram that sits in a reader's buffer, attributed to peer.
  struct Delivery {
    BufferPtr* slot;
    size_t length;
    wg::EndpointPtr peer;
  };

  // A buffer for a reader to read into.
  BufferPtr Get();
  // Queues what fits, in order, without waiting: a queued datagram's buffer moves into the
  // queue and its slot gets a pooled one in exchange; the rest are dropped and keep their
  // buffers. Nothing is queued once closed. Returns the number queued.
  size_t Offer(std::span<Delivery> batch);
  // Queues a copy of data (the relay's path); false when dropped.
  bool OfferCopy(std::span<const uint8_t> data, wg::EndpointPtr peer);

  // Waits for at least one datagram, then moves up to out.size() of them into out. Returns 0
  // once closed.
  size_t Take(std::span<Inbound> out);
  // Gives the buffers of taken datagrams back.
  void Recycle(std::span<Inbound> taken);

  // Refuses new datagrams, wakes a waiting Take and returns the queued buffers to the pool.
  void Close();

  // Buffers made so far; bounded by the readers' slots, the capacity and one receive batch.
  size_t BuffersMade() const;

 private:
  BufferPtr popFreeLocked();

  mutable std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Inbound> ring_;  // guarded by mu_, as are the fields below
  size_t head_ = 0;
  size_t count_ = 0;
  bool closed_ = false;
  std::vector<BufferPtr> free_;
  size_t made_ = 0;
};

}  // namespace tavrin::magicsock
