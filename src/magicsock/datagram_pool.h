// Buffers for datagrams waiting between the relay reader and the WireGuard device, in two
// sizes: one that holds a datagram of any usual tunnel MTU, and the full 64 KiB for anything
// larger, so a burst of ordinary datagrams costs 2 KiB each instead of 64. A burst takes what
// it needs; Trim then frees the buffers above a small reserve that went unused from one Trim
// to the next, so steady traffic keeps the buffers it cycles through (nothing is allocated
// per datagram) and a calm socket layer holds no more than the reserve. Not thread-safe: its
// owner locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tavrin::magicsock {

inline constexpr size_t kDatagramBufferSize = 65535;
inline constexpr size_t kSmallDatagramSize = 2048;
// Small buffers kept through calm periods: a trickle of relayed datagrams never allocates.
inline constexpr size_t kSmallDatagramReserve = 16;

struct DatagramBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;
  uint8_t* data() const { return bytes.get(); }
};

class DatagramPool {
 public:
  // maxFree: the most buffers of one size that can be given back at once, so Give never
  // allocates.
  explicit DatagramPool(size_t maxFree, size_t smallReserve = kSmallDatagramReserve);

  // A buffer of at least min(length, kDatagramBufferSize) bytes, uninitialised.
  DatagramBuffer Take(size_t length);
  void Give(DatagramBuffer buf);
  // Frees the spare buffers above the reserve that no Take needed since the last Trim;
  // returns the bytes freed.
  size_t Trim();

  size_t BuffersMade() const { return made_; }
  // Bytes in buffers that exist, given out or spare.
  size_t BytesHeld() const { return held_; }

 private:
  struct sizeClass {
    size_t size;
    size_t reserve;
    std::vector<DatagramBuffer> spare;  // the most recently used last
    size_t fewestSpare = 0;             // since the last Trim
  };
  sizeClass& classFor(size_t length) { return length <= small_.size ? small_ : large_; }
  size_t trimClass(sizeClass& c);

  sizeClass small_;
  sizeClass large_;
  size_t made_ = 0;
  size_t held_ = 0;
};

}  // namespace tavrin::magicsock
