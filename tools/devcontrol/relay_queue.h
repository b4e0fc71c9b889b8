// The frames waiting for one node, kept per sender. The writer takes them in turns, one frame
// per sender, and a full queue makes room at the expense of the sender holding the most, so a
// node that floods another cannot crowd out the rest of its senders. One sender's frames stay
// in their order; only its newest may be dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "relay/frame.h"

namespace tavrin::devcontrol {

class RelayQueue {
 public:
  explicit RelayQueue(size_t limit) : limit_(limit) {}
  // Queues one frame from `from`; how many frames were dropped for it (the newcomer itself when
  // its sender already holds the most).
  size_t Push(const relay::KeyHashBytes& from, std::span<const uint8_t> header, std::span<const uint8_t> payload);
  // Appends whole frames to out, in turns between the senders, until out holds at least batch
  // bytes or the queue is empty.
  void Take(std::vector<uint8_t>& out, size_t batch);
  bool empty() const { return total_ == 0; }
  size_t bytes() const { return total_; }

 private:
  struct Sender {
    relay::KeyHashBytes from{};
    std::vector<uint8_t> data;  // frames back to back, from head on
    size_t head = 0;
    std::deque<uint32_t> sizes;  // of the queued frames, oldest first
    size_t queued() const { return data.size() - head; }
  };
  Sender& SenderOf(const relay::KeyHashBytes& from);
  Sender* Longest();
  void DropNewest(Sender& s);
  void DropIdle();

  size_t limit_;
  size_t total_ = 0;
  std::vector<Sender> senders_;  // those with frames queued, and any emptied since the last Take
  size_t next_ = 0;              // whose turn it is
};

}  // namespace tavrin::devcontrol
