/*
 * Lists the unicast IPv4 and IPv6 addresses of every adapter that is operationally up, reading
 * them from the AdapterAddresses buffer; adapters in any other state contribute nothing.
 */
#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>

#include <array>
#include <cstring>

#include "platform/interface_addrs.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

Result<std::vector<netip::Addr>> InterfaceAddrs() {
  auto buf = AdapterAddresses();
  if (!buf) return Fail(buf.error());
  std::vector<netip::Addr> out;
  // AdapterAddresses gives an empty buffer when the system reports no adapters, so the walk starts
  // at null instead of casting an empty vector.
  for (auto* a = buf->empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr;
       a = a->Next) {
    if (a->OperStatus != IfOperStatusUp) continue;
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      const sockaddr* sa = u->Address.lpSockaddr;
      if (sa == nullptr) continue;
      if (sa->sa_family == AF_INET) {
        std::array<uint8_t, 4> b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
        out.push_back(netip::Addr::From4(b));
      } else if (sa->sa_family == AF_INET6) {
        std::array<uint8_t, 16> b;
        std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
        out.push_back(netip::Addr::From16(b).Unmap());
      }
    }
  }
  return out;
}

}  // namespace tavrin::platform
