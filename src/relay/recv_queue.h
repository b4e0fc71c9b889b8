// Received packets waiting for Receive: at most 100, each slot's buffer kept for the next
// packet so a steady stream allocates nothing. A full queue drops the newcomer.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "relay/errors.h"
#include "magicsock/key_hash.h"

namespace tavrin::relay {

class RecvQueue {
 public:
  static constexpr size_t kCapacity = 100;

  RecvQueue();
  // False when the queue was full or closed and the packet was dropped.
  bool Offer(const magicsock::KeyHashBytes& from, std::span<const uint8_t> data);
  // Waits for a packet and copies it into out (truncated to out's size); its full length, or
  // "relay: client closed" once Close was called.
  Result<size_t> Take(magicsock::KeyHashBytes& from, std::span<uint8_t> out);
  // Wakes every waiter; later calls fail.
  void Close();

 private:
  struct Slot {
    magicsock::KeyHashBytes from{};
    std::vector<uint8_t> data;
  };
  Mutex mu_;
  std::condition_variable_any ready_;
  std::array<Slot, kCapacity> slots_ GUARDED_BY(mu_);
  size_t head_ GUARDED_BY(mu_) = 0;  // oldest packet
  size_t count_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrin::relay
