// What the socket layer needs of the relay client: a packet pipe addressed by node key, read
// back tagged with the sender's key hash. The relay client implements it; tests give a fake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "magicsock/key_hash.h"

namespace tavrin::magicsock {

class RelayLink {
 public:
  virtual ~RelayLink() = default;
  // Sends one datagram to the peer with this node key; fails when not connected.
  virtual Status Send(std::string_view nodeKey, std::span<const uint8_t> payload) = 0;
  // Waits for the next received packet and copies it into out (truncated to out's size),
  // returning its length and setting from to the sender's key hash. Fails with "relay: client
  // closed" once the client is closed, which ends the reader.
  virtual Result<size_t> Receive(KeyHashBytes& from, std::span<uint8_t> out) = 0;
  virtual bool Connected() const = 0;
};

}  // namespace tavrin::magicsock
