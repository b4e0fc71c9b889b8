// The datagram binding the WireGuard device sends and receives its UDP datagrams through.
// The plain UDP socket (NewUdpBind) is one implementation; the socket layer that picks
// paths per peer is another. Endpoints are opaque to the device: it only stores them,
// hands them back to Send, and prints them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace tavrin::wg {

// Fixed errors of bindings, compared by identity.
extern const Error ErrBindAlreadyOpen;     // "bind is already open"
extern const Error ErrWrongEndpointType;   // "endpoint type does not correspond with bind type"
extern const Error ErrNetClosed;           // "use of closed network connection"

// Where a datagram came from and where replies to the peer go.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forgets the local source address a reply would be sent from.
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  // The destination in text, as the binding's ParseEndpoint takes it.
  virtual std::string DstToString() const = 0;
  // Bytes naming the destination; keyed into cookies, so they must be stable per address.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual netip::Addr DstIP() const = 0;
  virtual netip::Addr SrcIP() const = 0;
  // True when both name the same destination; the device uses it to notice roaming
  // without replacing its stored endpoint on every packet.
  virtual bool SameDst(const Endpoint& other) const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Receives up to n = min(packets.size(), sizes.size(), eps.size()) datagrams, blocking until
// at least one is there. Datagram i goes to packets[i] with its length in sizes[i] and its
// sender in eps[i]. An implementation may reuse the object already in eps[i] when nobody
// else holds it, so steady reception allocates nothing. Returns the count, or ErrNetClosed
// (through any wrapping) once the binding is closed, which ends the caller's loop. Any error
// but a passing one (IsTransient of wg/os_error.h) while the device has not closed the
// binding itself fails the device.
using ReceiveFunc = std::function<Result<size_t>(std::span<std::span<uint8_t>> packets,
                                                 std::span<size_t> sizes,
                                                 std::span<EndpointPtr> eps)>;

struct BindOpenResult {
  std::vector<ReceiveFunc> receivers;  // the device runs one loop per function
  uint16_t port = 0;                   // the actual local port
};

class Bind {
 public:
  virtual ~Bind() = default;
  // Opens on the port (0 = any free port). ErrBindAlreadyOpen when open.
  virtual Result<BindOpenResult> Open(uint16_t port) = 0;
  // Closes; the receive functions then return ErrNetClosed. Closing twice is harmless.
  virtual Status Close() = 0;
  // Sets the firewall mark of outgoing datagrams (0 = none).
  virtual Status SetMark(uint32_t mark) = 0;
  // Sends every datagram to the endpoint, attempting all even after a failure; returns
  // the first error. ErrWrongEndpointType for an endpoint this binding did not make.
  virtual Status Send(std::span<const std::span<const uint8_t>> datagrams,
                      const Endpoint& ep) = 0;
  // Turns "endpoint=" text into an endpoint.
  virtual Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // The endpoint as the UAPI dump shows it: an address the standard tools can parse, or
  // empty when there is none yet (the line is then left out).
  virtual std::string DumpEndpoint(const Endpoint& ep) { return ep.DstToString(); }
  // Most datagrams one receive call returns and one Send is given.
  virtual size_t BatchSize() = 0;
};

// The plain UDP binding: one dual-stack socket (IPv4 and IPv6), recvmmsg/sendmmsg batches.
// Endpoints are "ip:port" / "[ipv6]:port" texts.
std::shared_ptr<Bind> NewUdpBind();

}  // namespace tavrin::wg
