/*
 * Reads the adapter list into a byte buffer that both the address and index lookups walk, and maps
 * an adapter's friendly name to its interface index as decimal text.
 */
#include <winsock2.h>
#include <iphlpapi.h>
#include <windows.h>

#include "base/format.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

Result<std::vector<unsigned char>> AdapterAddresses() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the size query and the call.
  for (int attempt = 0; attempt < 3 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    // On ERROR_BUFFER_OVERFLOW the call writes the needed size into size, so the next pass resizes
    // to it; after three overflows the overflow error is returned.
    rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // Having no adapters is not an error: callers get an empty buffer and find nothing in it.
  if (rc == ERROR_NO_DATA) return std::vector<unsigned char>();
  if (rc != NO_ERROR) return Fail(Error(Format("GetAdaptersAddresses: %s", SystemMessage(rc))));
  return buf;
}

Result<std::string> interfaceIndex(const std::string& iface) {
  auto buf = AdapterAddresses();
  if (!buf) return Fail(Errorf("failed to resolve interface %q: %w", iface, buf.error()));
  std::wstring want = Widen(iface);
  for (auto* a = buf->empty() ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a != nullptr;
       a = a->Next) {
    // An exact, case-sensitive match on the friendly name, where the first adapter that matches
    // wins; e.g. an adapter whose IfIndex is 12 gives "12".
    if (a->FriendlyName != nullptr && want == a->FriendlyName) return std::to_string(a->IfIndex);
  }
  return Fail(Errorf("failed to resolve interface %q: %w", iface, Error("no such network interface")));
}

}  // namespace tavrin::platform
