/*
 * Walks the getifaddrs list once. It keeps the IPv4 and IPv6 addresses of interfaces flagged up,
 * and skips entries without an address or of any other family, such as link-layer entries.
 */
#include "platform/interface_addrs.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace tavrin::platform {

Result<std::vector<netip::Addr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  // errno is read straight after the failed call, before anything else can change it.
  if (::getifaddrs(&list) != 0) return Fail(Errorf("getifaddrs: %s", std::strerror(errno)));
  std::vector<netip::Addr> out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // An entry can have a null ifa_addr, so it is tested before the family is read.
    if (it->ifa_addr == nullptr || (it->ifa_flags & IFF_UP) == 0) continue;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(netip::Addr::From4(b));
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(netip::Addr::From16(b).Unmap());
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace tavrin::platform
