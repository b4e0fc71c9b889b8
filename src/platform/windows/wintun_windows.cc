// wintun.dll bound at run time: the program then starts (and can say what is missing) on a
// machine without the driver, and no import entry makes the loader search for the DLL.
#include <windows.h>
#include <ifdef.h>

#include <cstring>

#include "base/format.h"
#include "platform/windows/windows_host.h"
#include "platform/wintun.h"

namespace tavrin::platform::wintun {

// The three sentinels let callers tell these cases apart from other failures, which come back
// wrapped around the system's message: Close was called, the adapter is being removed
// (ERROR_HANDLE_EOF), or the send ring has no room (ERROR_BUFFER_OVERFLOW).
const Error ErrSessionClosed = Error::Sentinel("wintun: session closed");
const Error ErrAdapterGone = Error::Sentinel("wintun: adapter is going away");
const Error ErrRingFull = Error::Sentinel("wintun: send ring full");

// The library's documented entry points.
struct Library::Api {
  // bindAll fills each field from the export named "Wintun" followed by the field's name, so a
  // field's name must match its export exactly.
  void*(WINAPI* CreateAdapter)(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested);
  void*(WINAPI* OpenAdapter)(const wchar_t* name);
  void(WINAPI* CloseAdapter)(void* adapter);
  BOOL(WINAPI* DeleteDriver)();
  void(WINAPI* GetAdapterLUID)(void* adapter, NET_LUID* luid);
  DWORD(WINAPI* GetRunningDriverVersion)();
  void*(WINAPI* StartSession)(void* adapter, DWORD capacity);
  void(WINAPI* EndSession)(void* session);
  HANDLE(WINAPI* GetReadWaitEvent)(void* session);
  BYTE*(WINAPI* ReceivePacket)(void* session, DWORD* size);
  void(WINAPI* ReleaseReceivePacket)(void* session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(void* session, DWORD size);
  void(WINAPI* SendPacket)(void* session, const BYTE* packet);
};

namespace {

// Wraps the system's text so callers can chain it with %w.
Error systemError(DWORD code) { return Error(SystemMessage(code)); }

// Goes through void* to get from GetProcAddress's function-pointer type to Fn; false means the
// module has no export of that name.
template <typename Fn>
bool bind(HMODULE m, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  return fn != nullptr;
}

// The name of the first entry point the module lacks, or nullptr when it has them all.
const char* bindAll(HMODULE m, Library::Api& a) {
// Stringizes the field name. Binding stops at the first missing export and returns its name for
// the error, so a DLL without WintunSendPacket yields "WintunSendPacket" and leaves later fields
// unset; Load then discards the whole table.
#define TAVRIN_WINTUN_BIND(fn) \
  if (!bind(m, "Wintun" #fn, a.fn)) return "Wintun" #fn;
  TAVRIN_WINTUN_BIND(CreateAdapter)
  TAVRIN_WINTUN_BIND(OpenAdapter)
  TAVRIN_WINTUN_BIND(CloseAdapter)
  TAVRIN_WINTUN_BIND(DeleteDriver)
  TAVRIN_WINTUN_BIND(GetAdapterLUID)
  TAVRIN_WINTUN_BIND(GetRunningDriverVersion)
  TAVRIN_WINTUN_BIND(StartSession)
  TAVRIN_WINTUN_BIND(EndSession)
  TAVRIN_WINTUN_BIND(GetReadWaitEvent)
  TAVRIN_WINTUN_BIND(ReceivePacket)
  TAVRIN_WINTUN_BIND(ReleaseReceivePacket)
  TAVRIN_WINTUN_BIND(AllocateSendPacket)
  TAVRIN_WINTUN_BIND(SendPacket)
#undef TAVRIN_WINTUN_BIND
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<Library>> Load(std::string_view file) {
  // The search covers only the program's folder and System32, not PATH or the current directory.
  HMODULE m = LoadLibraryExW(Widen(file).c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (m == nullptr) {
    return Fail(Errorf("wintun: cannot load %s from the program's folder or the system folder "
                       "(install the Wintun driver's %s beside the program): %w",
                       std::string(file), std::string(file), systemError(GetLastError())));
  }
  // On a binding failure no Library owns the module yet, so it is freed here.
  auto api = std::make_unique<Library::Api>();
  if (const char* missing = bindAll(m, *api)) {
    FreeLibrary(m);
    return Fail(Format("wintun: %s is not the Wintun library: it lacks %s", std::string(file), missing));
  }
  // From here the Library owns the module, and its destructor frees it.
  return std::make_shared<Library>(m, std::move(api));
}

Library::Library(void* module, std::unique_ptr<Api> api) : module_(module), api_(std::move(api)) {}
// Adapters hold a shared_ptr to the Library, so the DLL stays loaded while any adapter or session
// still calls into it.
Library::~Library() { FreeLibrary(static_cast<HMODULE>(module_)); }

uint32_t Library::RunningDriverVersion() const { return api_->GetRunningDriverVersion(); }

Result<std::shared_ptr<Adapter>> Library::CreateAdapter(const std::string& name, const std::string& tunnelType) {
  // No requested GUID: the system picks one, so no two installs share an adapter identity.
  void* h = api_->CreateAdapter(Widen(name).c_str(), Widen(tunnelType).c_str(), nullptr);
  if (h == nullptr) return Fail(Errorf("wintun: create adapter %q: %w", name, systemError(GetLastError())));
  // shared_from_this needs the Library to be owned by a shared_ptr, which Load ensures.
  return std::make_shared<Adapter>(shared_from_this(), h, name);
}

Result<std::shared_ptr<Adapter>> Library::OpenAdapter(const std::string& name) {
  void* h = api_->OpenAdapter(Widen(name).c_str());
  if (h == nullptr) return Fail(Errorf("wintun: open adapter %q: %w", name, systemError(GetLastError())));
  return std::make_shared<Adapter>(shared_from_this(), h, name);
}

Status Library::DeleteDriver() {
  if (!api_->DeleteDriver()) return Fail(Errorf("wintun: delete driver: %w", systemError(GetLastError())));
  return {};
}

Adapter::Adapter(std::shared_ptr<const Library> lib, void* handle, std::string name)
    : lib_(std::move(lib)), handle_(handle), name_(std::move(name)) {}
// Sessions hold a shared_ptr to their Adapter, so the adapter is closed only after each of its
// sessions has ended.
Adapter::~Adapter() { lib_->api().CloseAdapter(handle_); }

uint64_t Adapter::Luid() const {
  NET_LUID luid{};
  lib_->api().GetAdapterLUID(handle_, &luid);
  // The LUID's 64-bit Value carries the whole identifier.
  return luid.Value;
}

Result<std::unique_ptr<Session>> Adapter::StartSession(uint32_t capacity) {
  const Library::Api& api = lib_->api();
  void* s = api.StartSession(handle_, capacity);
  if (s == nullptr) {
    return Fail(Errorf("wintun: start session on %q: %w", name_, systemError(GetLastError())));
  }
  // Manual reset and initially clear: once Close sets it, it stays set and every later
  // WaitReadable returns ErrSessionClosed.
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop == nullptr) {
    // The error is read before EndSession, which could change the thread's last-error value.
    Error e = systemError(GetLastError());
    api.EndSession(s);
    return Fail(Errorf("wintun: create event: %w", e));
  }
  return std::make_unique<Session>(shared_from_this(), s, api.GetReadWaitEvent(s), stop);
}

Session::Session(std::shared_ptr<const Adapter> adapter, void* handle, void* readEvent, void* stopEvent)
    : adapter_(std::move(adapter)), handle_(handle), readEvent_(readEvent), stopEvent_(stopEvent) {}

Session::~Session() {
  // Ends the session before closing the stop event; only the event this code created is closed
  // here.
  adapter_->lib_->api().EndSession(handle_);
  CloseHandle(stopEvent_);
}

Result<std::optional<size_t>> Session::TryReceive(std::span<uint8_t> buf) {
  const Library::Api& api = adapter_->lib_->api();
  for (;;) {
    // Checked on each turn, so a Close between skipped packets stops the loop.
    if (closed_) return Fail(ErrSessionClosed);
    DWORD size = 0;
    BYTE* p = api.ReceivePacket(handle_, &size);
    if (p == nullptr) {
      DWORD err = GetLastError();
      // An empty ring is not an error: nullopt tells the caller to wait with WaitReadable.
      if (err == ERROR_NO_MORE_ITEMS) return std::nullopt;
      if (err == ERROR_HANDLE_EOF) return Fail(ErrAdapterGone);
      return Fail(Errorf("wintun: receive: %w", systemError(err)));
    }
    // A packet larger than buf is released and skipped: with a 1400-byte buf, a 1500-byte packet
    // is dropped and the loop tries the next one.
    const bool fits = size <= buf.size();
    if (fits) std::memcpy(buf.data(), p, size);
    // Every packet is released, copied or not, before the copy is returned.
    api.ReleaseReceivePacket(handle_, p);
    if (fits) return size_t{size};
  }
}

Status Session::WaitReadable() {
  // The stop event comes first: when both are signalled the wait reports the lower index, so a
  // closed session wins over pending packets.
  HANDLE waits[] = {stopEvent_, readEvent_};
  switch (WaitForMultipleObjects(2, waits, FALSE, INFINITE)) {
    case WAIT_OBJECT_0:
      return Fail(ErrSessionClosed);
    case WAIT_OBJECT_0 + 1:
      return {};
    default:
      return Fail(Errorf("wintun: wait: %w", systemError(GetLastError())));
  }
}

Status Session::Send(std::span<const uint8_t> packet) {
  if (closed_) return Fail(ErrSessionClosed);
  // The size check runs before the narrowing to DWORD below.
  if (packet.empty() || packet.size() > kMaxPacketSize) {
    return Fail(Format("wintun: cannot send a packet of %d bytes", int64_t(packet.size())));
  }
  const Library::Api& api = adapter_->lib_->api();
  BYTE* p = api.AllocateSendPacket(handle_, static_cast<DWORD>(packet.size()));
  if (p == nullptr) {
    DWORD err = GetLastError();
    if (err == ERROR_BUFFER_OVERFLOW) return Fail(ErrRingFull);
    if (err == ERROR_HANDLE_EOF) return Fail(ErrAdapterGone);
    return Fail(Errorf("wintun: send: %w", systemError(err)));
  }
  // The packet is filled in the slot the ring reserved, then SendPacket hands that slot to the
  // driver.
  std::memcpy(p, packet.data(), packet.size());
  api.SendPacket(handle_, p);
  return {};
}

void Session::Close() {
  // The flag stops TryReceive and Send at their next call; the event wakes a thread blocked in
  // WaitReadable. The session itself ends only in the destructor.
  closed_ = true;
  SetEvent(stopEvent_);
}

Status SetInterfaceMtu(const std::string& name, int mtu) {
  // netsh, like every other change to the host's interfaces: the IP helper calls for it are
  // missing where the Windows tests run (Wine).
  auto st = run(systemTool("netsh"), {"interface", "ipv4", "set", "subinterface", name,
                                      Format("mtu=%d", int64_t{mtu}), "store=active"});
  if (!st) return Fail(Errorf("wintun: set MTU %d on %q: %w", int64_t{mtu}, name, st.error()));
  return {};
}

}  // namespace tavrin::platform::wintun
