/*
 * Strips the IPv4 header that a raw socket delivers, moves the ICMP message to the buffer's front
 * and pairs it with the sender's address.
 */
#include <array>
#include <cstring>

#include "platform/icmp.h"

namespace tavrin::platform {

const Error ErrDeadline = Error::Sentinel("i/o timeout");

std::optional<ICMPv4Socket::Datagram> ICMPFromRawIPv4(std::span<uint8_t> buf, size_t n,
                                                      std::span<const uint8_t, 4> from) {
  // A raw IPv4 socket hands over the IP header too.
  const size_t header = n > 0 ? size_t(buf[0] & 0x0f) * 4 : 0;
  if (header < 20 || n < header || n > buf.size()) return std::nullopt;
  // memmove, because source and destination overlap within buf.
  std::memmove(buf.data(), buf.data() + header, n - header);
  std::array<uint8_t, 4> addr;
  std::memcpy(addr.data(), from.data(), 4);
  return ICMPv4Socket::Datagram{n - header, netip::Addr::From4(addr)};
}

}  // namespace tavrin::platform
