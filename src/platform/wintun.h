// The Wintun driver's user-mode library (wintun.dll), loaded at run time: adapters and the
// ring sessions that carry their packets. Windows only; no system header leaks from here.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::platform::wintun {

extern const Error ErrSessionClosed;  // "wintun: session closed"
extern const Error ErrAdapterGone;    // "wintun: adapter is going away"
extern const Error ErrRingFull;       // "wintun: send ring full"

// Ring sizes the driver accepts (a power of two between these).
inline constexpr uint32_t kMinRingCapacity = 0x20000;
inline constexpr uint32_t kMaxRingCapacity = 0x4000000;
// The largest IP packet a ring carries.
inline constexpr size_t kMaxPacketSize = 0xFFFF;

class Library;
class Adapter;
class Session;

// Loads `file` (wintun.dll in the product) from the program's folder, else the system folder:
// never from the current directory or PATH, where anyone could drop a DLL of that name.
Result<std::shared_ptr<Library>> Load(std::string_view file = "wintun.dll");

class Library : public std::enable_shared_from_this<Library> {
 public:
  struct Api;
  Library(void* module, std::unique_ptr<Api> api);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // The version of the driver now loaded in the system; 0 when none is.
  uint32_t RunningDriverVersion() const;
  // A new adapter with a GUID of the system's choosing; closing it removes it again.
  Result<std::shared_ptr<Adapter>> CreateAdapter(const std::string& name, const std::string& tunnelType);
  // An adapter that exists already; closing it leaves it in place.
  Result<std::shared_ptr<Adapter>> OpenAdapter(const std::string& name);
  // Removes the driver when no adapter uses it any more.
  Status DeleteDriver();

  const Api& api() const { return *api_; }

 private:
  void* module_;
  std::unique_ptr<Api> api_;
};

class Adapter : public std::enable_shared_from_this<Adapter> {
 public:
  Adapter(std::shared_ptr<const Library> lib, void* handle, std::string name);
  // Closes the handle: an adapter this process created disappears from the system.
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  const std::string& Name() const { return name_; }
  // The adapter's locally unique identifier, the key of the system's interface tables.
  uint64_t Luid() const;
  // Starts the adapter's one session with rings of `capacity` bytes each way.
  Result<std::unique_ptr<Session>> StartSession(uint32_t capacity);

 private:
  friend class Session;
  std::shared_ptr<const Library> lib_;
  void* handle_;
  std::string name_;
};

// Receive and Send may run on different threads at once; Close on any thread.
class Session {
 public:
  Session(std::shared_ptr<const Adapter> adapter, void* handle, void* readEvent, void* stopEvent);
  // Ends the session. No Receive, Send or WaitReadable may still be running.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Copies the next packet from the adapter into buf and returns its length; nullopt when the
  // ring is empty. A packet longer than buf is dropped and the next one taken.
  // ErrAdapterGone once the adapter is being removed; ErrSessionClosed after Close.
  Result<std::optional<size_t>> TryReceive(std::span<uint8_t> buf);
  // Blocks until a packet may be waiting, or until Close (ErrSessionClosed).
  Status WaitReadable();
  // Hands one IP packet to the adapter. ErrRingFull when the system has not caught up: the
  // packet is dropped, as a full link would.
  Status Send(std::span<const uint8_t> packet);
  // Wakes WaitReadable and fails every later call; harmless twice.
  void Close();

 private:
  std::shared_ptr<const Adapter> adapter_;
  void* handle_;
  void* readEvent_;  // the driver's, owned by the session
  void* stopEvent_;  // ours
  std::atomic<bool> closed_{false};
};

// Sets the IPv4 MTU of the interface, for this boot only.
Status SetInterfaceMtu(const std::string& name, int mtu);

}  // namespace tavrin::platform::wintun
