// The Windows service manager: installing, reading back and removing the daemon's service, and
// the dispatcher a service process runs. Implemented on Windows only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

// The service manager's state numbers.
inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;

// "stopped", "starting", "stopping", "running", or "in state %d".
std::string serviceStateName(uint32_t state);

struct WindowsServiceInstall {
  std::string name;
  std::string displayName;
  std::string description;
  std::string commandLine;               // program and arguments, quoted
  std::vector<std::string> environment;  // "NAME=value" entries for the "Environment" value
  std::string logPath;                   // where to look when the service stops at once
  std::chrono::milliseconds startTimeout{20000};
  // Off only where the service manager lacks recovery settings (Wine, in the tests).
  bool setRecovery = true;
};

// Creates the service (automatic start, LocalSystem, own process) or, when it exists, stops it
// and rewrites its command line, names and start type; then the recovery actions (three
// restarts after 5 s, reset after a day, also on an error exit), the environment, the
// event-log source; starts it and waits until it runs.
Status installWindowsService(const WindowsServiceInstall& def);
// Stops and deletes the service and its event-log source; none installed is fine.
Status uninstallWindowsService(const std::string& name);
bool windowsServiceInstalled(const std::string& name);

struct StoredWindowsService {
  std::string commandLine;
  std::vector<std::string> environment;
};
Result<StoredWindowsService> readWindowsService(const std::string& name);

Status writeServiceEnvironment(const std::string& name, const std::vector<std::string>& environment);
// A missing value reads as an empty list.
Result<std::vector<std::string>> readServiceEnvironment(const std::string& name);

// Full access for LocalSystem and Administrators only, inherited below, nothing from above.
Status restrictStateDir(const std::string& dir);

// The SID of the account named by name (an account name, or a SID string): "empty control user",
// "unknown user %q", or "account %q has no usable SID".
Result<std::string> lookupControlUserSID(std::string_view name);
// The SID of the account running this process, unless it is LocalSystem or cannot be told.
std::optional<std::string> detectControlUserSID();

// An event-log source; writes nothing when it could not be opened.
class EventLogSource {
 public:
  explicit EventLogSource(const std::string& source);
  ~EventLogSource();
  EventLogSource(const EventLogSource&) = delete;
  EventLogSource& operator=(const EventLogSource&) = delete;
  bool opened() const { return handle_ != nullptr; }
  // Event id 1, information or error.
  void Write(bool error, const std::string& text);

 private:
  void* handle_ = nullptr;
};

// --- Inside the service process. ---

enum class ServiceRequest { Stop, Shutdown, Interrogate, Other };

// What a service body sees of the manager.
struct ServiceIO {
  // Reports a state; running accepts stop and shutdown requests.
  std::function<void(uint32_t state, uint32_t waitHintMs)> report;
  // The next control request; nullopt once endRequests was called.
  std::function<std::optional<ServiceRequest>()> nextRequest;
  std::function<void()> endRequests;
};

// Whether the service manager started this process as a service: its parent runs the
// manager's program, services.exe in the system folder.
Result<bool> runningAsWindowsService();

// Makes file the process's standard output and error, unbuffered, for the C runtime and for
// the handles child processes inherit.
Status sendStdStreamsTo(std::FILE* file);

// Runs the dispatcher for the named service until body returns; body's result is the
// service-specific exit code (0: a clean stop). Blocks the calling thread.
Status runServiceDispatcher(const std::string& name, std::function<uint32_t(ServiceIO&)> body);

}  // namespace tavrin::platform
