// A raw ICMPv4 endpoint for echo requests (needs the privilege to open raw sockets).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/netip.h"

namespace tavrin::platform {

// Returned by Receive once the deadline has passed.
extern const Error ErrDeadline;  // "i/o timeout"

class ICMPv4Socket {
 public:
  virtual ~ICMPv4Socket() = default;
  // One deadline for sending and receiving.
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) = 0;
  virtual Status Send(std::span<const uint8_t> message, const netip::Addr& to) = 0;
  struct Datagram {
    size_t size = 0;  // of the ICMP message, its IP header removed
    netip::Addr from;
  };
  // The next ICMP message into buf.
  virtual Result<Datagram> Receive(std::span<uint8_t> buf) = 0;
};

// The ICMP message of a raw IPv4 datagram of n bytes read into buf, moved to buf's front;
// nothing when the IP header is malformed.
std::optional<ICMPv4Socket::Datagram> ICMPFromRawIPv4(std::span<uint8_t> buf, size_t n,
                                                      std::span<const uint8_t, 4> from);

// The identifier of this process's echo requests: the low 16 bits of its process id.
uint16_t EchoIdentifier();

// Bound to 0.0.0.0; closed when released.
Result<std::unique_ptr<ICMPv4Socket>> OpenICMPv4();

}  // namespace tavrin::platform
