// Conversions between our address type and Asio's UDP endpoints.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "base/netip.h"

namespace tavrin::dns {

// IPv4-mapped IPv6 addresses are unmapped first and become plain IPv4 endpoints built from the
// first four bytes.
inline boost::asio::ip::udp::endpoint ToEndpoint(const netip::AddrPort& ap) {
  const netip::Addr a = ap.addr.Unmap();
  const auto& b = a.bytes();
  if (a.Is4()) return {boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]}), ap.port};
  return {boost::asio::ip::address_v6(b), ap.port};
}

// IPv6 peers are unmapped too, so a v4-mapped sender gives the same AddrPort as its IPv4 form.
inline netip::AddrPort FromEndpoint(const boost::asio::ip::udp::endpoint& ep) {
  const auto a = ep.address();
  if (a.is_v4()) return {netip::Addr::From4(a.to_v4().to_bytes()), ep.port()};
  return {netip::Addr::From16(a.to_v6().to_bytes()).Unmap(), ep.port()};
}

}  // namespace tavrin::dns
