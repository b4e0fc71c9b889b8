#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include "base/format.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

Result<std::string> interfaceIndex(const std::string& iface) {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) {
    return Fail(Errorf("failed to resolve interface %q: %w", iface,
                       Error(Format("GetAdaptersAddresses: %s", SystemMessage(rc)))));
  }
  std::wstring want = Widen(iface);
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    if (a->FriendlyName != nullptr && want == a->FriendlyName) return std::to_string(a->IfIndex);
  }
  return Fail(Errorf("failed to resolve interface %q: %w", iface, Error("no such network interface")));
}

}  // namespace tavrin::platform
