/*
 * Converts between netip address-port pairs and the sockaddr union that SockAddr holds, so
 * outgoing sends and received sources share one form. Set and SetRaw both fold IPv4-mapped IPv6
 * addresses into plain IPv4. That lets SameAs compare family, port and address bytes directly.
 * Addr and Port read back whichever half of the union the family selects.
 */
#include <array>
#include <cstring>

#include "wg/udp_batch.h"

namespace tavrin::wg {

void SockAddr::Set(const netip::AddrPort& ap) {
  std::memset(&sa_, 0, sizeof sa_);
  netip::Addr a = ap.addr.Unmap();
  if (a.Is4()) {
    sa_.v4.sin_family = AF_INET;
    sa_.v4.sin_port = htons(ap.port);
    std::memcpy(&sa_.v4.sin_addr, a.bytes().data(), 4);
  } else {
    sa_.v6.sin6_family = AF_INET6;
    sa_.v6.sin6_port = htons(ap.port);
    std::memcpy(&sa_.v6.sin6_addr, a.bytes().data(), 16);
  }
}

void SockAddr::SetRaw(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const uint8_t* b = s6.sin6_addr.s6_addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      std::memset(&sa_, 0, sizeof sa_);
      sa_.v4.sin_family = AF_INET;
      sa_.v4.sin_port = s6.sin6_port;
      std::memcpy(&sa_.v4.sin_addr, b + 12, 4);
      return;
    }
    sa_.v6 = s6;
    return;
  }
  sa_.v4 = reinterpret_cast<const sockaddr_in&>(ss);
}

netip::Addr SockAddr::Addr() const {
  if (Is4()) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sa_.v4.sin_addr, 4);
    return netip::Addr::From4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &sa_.v6.sin6_addr, 16);
  return netip::Addr::From16(b);
}

uint16_t SockAddr::Port() const { return ntohs(Is4() ? sa_.v4.sin_port : sa_.v6.sin6_port); }

bool SockAddr::SameAs(const SockAddr& o) const {
  if (o.Is4() != Is4()) return false;
  // Ports compare in network order, which is enough for equality; IPv6 scope ids take no part.
  if (Is4()) return sa_.v4.sin_port == o.sa_.v4.sin_port && std::memcmp(&sa_.v4.sin_addr, &o.sa_.v4.sin_addr, 4) == 0;
  return sa_.v6.sin6_port == o.sa_.v6.sin6_port && std::memcmp(&sa_.v6.sin6_addr, &o.sa_.v6.sin6_addr, 16) == 0;
}

}  // namespace tavrin::wg
