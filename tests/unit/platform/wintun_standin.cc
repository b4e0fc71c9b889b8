// A stand-in for wintun.dll: the library's entry points over in-memory rings, plus a "host
// side" for tests (StandIn*) that plays the system's end of each adapter.
#include <windows.h>

#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Packet = std::vector<BYTE>;

struct Adapter;

struct Session {
  std::shared_ptr<Adapter> adapter;
  DWORD capacity = 0;
  HANDLE readEvent = nullptr;   // set while the program has packets to receive
  std::deque<Packet> toProgram;  // injected by the host, read with ReceivePacket
  std::list<Packet> lent;        // handed out by ReceivePacket, not yet released
  std::list<Packet> allocated;   // from AllocateSendPacket, not yet sent
  std::deque<Packet> toHost;     // sent by the program
  size_t sendBytes = 0;          // allocated + toHost: what the send ring holds
};

struct Adapter {
  std::wstring name;
  std::wstring tunnelType;
  bool requestedGuid = false;
  bool gone = false;
  ULONG64 luid = 0;
  Session* session = nullptr;
};

// What CreateAdapter and OpenAdapter hand out: closing a created one removes the adapter.
struct Handle {
  std::shared_ptr<Adapter> adapter;
  bool created = false;
};

std::mutex mu;
std::map<std::wstring, std::shared_ptr<Adapter>> adapters;  // by name
ULONG64 nextLuid = 0x00a1000000000001;

Adapter* find(const wchar_t* name) {
  auto it = adapters.find(name);
  return it == adapters.end() ? nullptr : it->second.get();
}

Adapter* of(void* handle) { return static_cast<Handle*>(handle)->adapter.get(); }

template <typename T>
T failWith(DWORD err, T value) {
  SetLastError(err);
  return value;
}

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType,
                                                        const GUID* requested) {
  std::lock_guard lock(mu);
  if (name == nullptr || *name == 0) return failWith<void*>(ERROR_INVALID_PARAMETER, nullptr);
  if (find(name)) return failWith<void*>(ERROR_ALREADY_EXISTS, nullptr);
  auto a = std::make_shared<Adapter>();
  a->name = name;
  a->tunnelType = tunnelType ? tunnelType : L"";
  a->requestedGuid = requested != nullptr;
  a->luid = nextLuid++;
  adapters[name] = a;
  return new Handle{a, true};
}

__declspec(dllexport) void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  std::lock_guard lock(mu);
  auto it = adapters.find(name);
  if (it == adapters.end()) return failWith<void*>(ERROR_FILE_NOT_FOUND, nullptr);
  return new Handle{it->second, false};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* handle) {
  std::lock_guard lock(mu);
  auto* h = static_cast<Handle*>(handle);
  if (h->created) adapters.erase(h->adapter->name);
  delete h;
}

__declspec(dllexport) BOOL WINAPI WintunDeleteDriver() {
  std::lock_guard lock(mu);
  return adapters.empty() ? TRUE : failWith<BOOL>(ERROR_GEN_FAILURE, FALSE);
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* handle, ULONG64* luid) {
  *luid = of(handle)->luid;
}

__declspec(dllexport) DWORD WINAPI WintunGetRunningDriverVersion() { return 0x0000000E; }

__declspec(dllexport) void* WINAPI WintunStartSession(void* handle, DWORD capacity) {
  std::lock_guard lock(mu);
  Handle* h = static_cast<Handle*>(handle);
  Adapter* a = h->adapter.get();
  bool power = capacity != 0 && (capacity & (capacity - 1)) == 0;
  if (!power || capacity < 0x20000 || capacity > 0x4000000) return failWith<void*>(ERROR_INVALID_PARAMETER, nullptr);
  if (a->session != nullptr) return failWith<void*>(ERROR_ALREADY_INITIALIZED, nullptr);
  auto* s = new Session;
  s->adapter = h->adapter;
  s->capacity = capacity;
  s->readEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  a->session = s;
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* handle) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(handle);
  s->adapter->session = nullptr;
  CloseHandle(s->readEvent);
  delete s;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* handle) {
  return static_cast<Session*>(handle)->readEvent;
}

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* handle, DWORD* size) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(handle);
  if (s->adapter->gone) return failWith<BYTE*>(ERROR_HANDLE_EOF, nullptr);
  if (s->toProgram.empty()) {
    ResetEvent(s->readEvent);
    return failWith<BYTE*>(ERROR_NO_MORE_ITEMS, nullptr);
  }
  s->lent.push_back(std::move(s->toProgram.front()));
  s->toProgram.pop_front();
  *size = static_cast<DWORD>(s->lent.back().size());
  return s->lent.back().data();
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* handle, const BYTE* packet) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(handle);
  s->lent.remove_if([&](const Packet& p) { return p.data() == packet; });
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* handle, DWORD size) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(handle);
  if (s->adapter->gone) return failWith<BYTE*>(ERROR_HANDLE_EOF, nullptr);
  if (size == 0 || size > 0xFFFF) return failWith<BYTE*>(ERROR_INVALID_PARAMETER, nullptr);
  if (s->sendBytes + size > s->capacity) return failWith<BYTE*>(ERROR_BUFFER_OVERFLOW, nullptr);
  s->sendBytes += size;
  s->allocated.emplace_back(size);
  return s->allocated.back().data();
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* handle, const BYTE* packet) {
  std::lock_guard lock(mu);
  auto* s = static_cast<Session*>(handle);
  for (auto it = s->allocated.begin(); it != s->allocated.end(); ++it) {
    if (it->data() == packet) {
      s->toHost.push_back(std::move(*it));
      s->allocated.erase(it);
      return;
    }
  }
}

// --- The host side, for tests. ---

struct StandInAdapterInfo {
  wchar_t tunnelType[64];
  BOOL requestedGuid;
  BOOL sessionRunning;
  DWORD ringCapacity;
  ULONG64 luid;
};

// FALSE when no adapter of that name exists (never created, or removed).
__declspec(dllexport) BOOL WINAPI StandInAdapter(const wchar_t* name, StandInAdapterInfo* info) {
  std::lock_guard lock(mu);
  Adapter* a = find(name);
  if (a == nullptr) return FALSE;
  lstrcpynW(info->tunnelType, a->tunnelType.c_str(), 64);
  info->requestedGuid = a->requestedGuid;
  info->sessionRunning = a->session != nullptr;
  info->ringCapacity = a->session ? a->session->capacity : 0;
  info->luid = a->luid;
  return TRUE;
}

// Queues a packet for the program to receive; FALSE without a running session.
__declspec(dllexport) BOOL WINAPI StandInInject(const wchar_t* name, const BYTE* data, DWORD size) {
  std::lock_guard lock(mu);
  Adapter* a = find(name);
  if (a == nullptr || a->session == nullptr) return FALSE;
  a->session->toProgram.emplace_back(data, data + size);
  SetEvent(a->session->readEvent);
  return TRUE;
}

// Takes the oldest packet the program sent: its length, or 0 when there is none. A packet
// longer than capacity is taken and cut short.
__declspec(dllexport) DWORD WINAPI StandInTake(const wchar_t* name, BYTE* buf, DWORD capacity) {
  std::lock_guard lock(mu);
  Adapter* a = find(name);
  if (a == nullptr || a->session == nullptr || a->session->toHost.empty()) return 0;
  Session* s = a->session;
  Packet p = std::move(s->toHost.front());
  s->toHost.pop_front();
  s->sendBytes -= p.size();
  std::memcpy(buf, p.data(), p.size() < capacity ? p.size() : capacity);
  return static_cast<DWORD>(p.size());
}

// The adapter starts going away, as when it is removed from the system under the program.
__declspec(dllexport) BOOL WINAPI StandInRemove(const wchar_t* name) {
  std::lock_guard lock(mu);
  Adapter* a = find(name);
  if (a == nullptr) return FALSE;
  a->gone = true;
  if (a->session) SetEvent(a->session->readEvent);
  return TRUE;
}

}  // extern "C"
