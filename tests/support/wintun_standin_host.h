// The host side of the stand-in wintun.dll (tests/unit/platform/wintun_standin.cc): the
// system's end of each adapter, for tests of the Wintun layer under Wine.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/windows/windows_host.h"
#include "platform/wintun.h"

namespace tavrin::platform::wintun::standin {

struct AdapterInfo {
  wchar_t tunnelType[64];
  BOOL requestedGuid;
  BOOL sessionRunning;
  DWORD ringCapacity;
  ULONG64 luid;
};
struct Host {
  BOOL(WINAPI* adapter)(const wchar_t*, AdapterInfo*) = nullptr;
  BOOL(WINAPI* inject)(const wchar_t*, const BYTE*, DWORD) = nullptr;
  DWORD(WINAPI* take)(const wchar_t*, BYTE*, DWORD) = nullptr;
  BOOL(WINAPI* remove)(const wchar_t*) = nullptr;

  // Bound to the module Load brought in, so both sides share the stand-in's state.
  static Host Bind() {
    Host h;
    HMODULE m = GetModuleHandleW(L"wintun.dll");
    if (m == nullptr) return h;
    h.adapter = reinterpret_cast<decltype(h.adapter)>(reinterpret_cast<void*>(GetProcAddress(m, "StandInAdapter")));
    h.inject = reinterpret_cast<decltype(h.inject)>(reinterpret_cast<void*>(GetProcAddress(m, "StandInInject")));
    h.take = reinterpret_cast<decltype(h.take)>(reinterpret_cast<void*>(GetProcAddress(m, "StandInTake")));
    h.remove = reinterpret_cast<decltype(h.remove)>(reinterpret_cast<void*>(GetProcAddress(m, "StandInRemove")));
    return h;
  }
  bool bound() const { return adapter && inject && take && remove; }
  std::optional<AdapterInfo> info(const std::string& name) const {
    AdapterInfo i{};
    if (!adapter(Widen(name).c_str(), &i)) return std::nullopt;
    return i;
  }
  bool send(const std::string& name, const std::vector<uint8_t>& p) const {
    return inject(Widen(name).c_str(), p.data(), static_cast<DWORD>(p.size()));
  }
  std::vector<uint8_t> receive(const std::string& name) const {
    std::vector<uint8_t> buf(kMaxPacketSize);
    buf.resize(take(Widen(name).c_str(), buf.data(), static_cast<DWORD>(buf.size())));
    return buf;
  }
};

}  // namespace tavrin::platform::wintun::standin
