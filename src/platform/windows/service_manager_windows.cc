/*
 * Manages a Windows service through the service control manager and the registry. Install creates
 * or updates the service, writes its environment and recovery settings, registers an event source,
 * starts it and waits until it runs; uninstall stops and deletes it. The environment is stored as
 * a multi-string value in the service's registry key, so the service must exist before it can be
 * written. State changes are observed by polling queryStatus until a target state or a deadline is
 * reached. ScHandle and RegKey close their handles on every return path, while openService hands
 * its service handle to the caller.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <thread>

#include "base/format.h"
#include "platform/windows/windows_host.h"
#include "platform/windows_service.h"

namespace tavrin::platform {
namespace {

Error lastError() { return Error(SystemMessage(GetLastError())); }
Error codeError(DWORD code) { return Error(SystemMessage(code)); }

// A service manager or service handle, closed on every way out.
struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE v = nullptr) : h(v) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h != nullptr) CloseServiceHandle(h);
  }
};

// Closes the key when it leaves scope; callers fill h through &key.h.
struct RegKey {
  HKEY h = nullptr;
  ~RegKey() {
    if (h != nullptr) RegCloseKey(h);
  }
};

// These keys sit under HKEY_LOCAL_MACHINE; e.g. the name "svc" gives
// SYSTEM\CurrentControlSet\Services\svc.
std::wstring serviceKey(const std::string& name) { return L"SYSTEM\\CurrentControlSet\\Services\\" + Widen(name); }
std::wstring eventSourceKey(const std::string& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + Widen(name);
}

Result<SERVICE_STATUS> queryStatus(SC_HANDLE svc) {
  SERVICE_STATUS st{};
  if (!QueryServiceStatus(svc, &st)) return Fail(Errorf("query service: %w", lastError()));
  return st;
}

// Polls every 200 ms. The state is checked before the deadline, so a state reached on the last
// poll still counts. Only when waiting for running does a stop end the wait early; the error then
// names the service-specific exit code if one is set, otherwise the Win32 code, together with
// logPath.
Status waitForServiceState(SC_HANDLE svc, uint32_t want, std::chrono::milliseconds timeout, const std::string& logPath) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto st = queryStatus(svc);
    if (!st) return Fail(st.error());
    if (st->dwCurrentState == want) return {};
    if (want == kServiceRunning && st->dwCurrentState == kServiceStopped) {
      DWORD code = st->dwServiceSpecificExitCode != 0 ? st->dwServiceSpecificExitCode : st->dwWin32ExitCode;
      return Fail(Format("the service stopped right after starting (exit code %d); see %s", code, logPath));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return Fail(Format("the service is still %s after %v", serviceStateName(st->dwCurrentState),
                         std::chrono::duration_cast<std::chrono::nanoseconds>(timeout)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Status stopWindowsService(SC_HANDLE svc) {
  auto st = queryStatus(svc);
  if (!st) return Fail(st.error());
  // Already stopped counts as success, and a stop already pending gets no second control, only the
  // wait of up to 30 s.
  if (st->dwCurrentState == SERVICE_STOPPED) return {};
  if (st->dwCurrentState != SERVICE_STOP_PENDING) {
    SERVICE_STATUS ignored{};
    if (!ControlService(svc, SERVICE_CONTROL_STOP, &ignored)) return Fail(Errorf("stop service: %w", lastError()));
  }
  // The log path is used only when waiting for running, so none is given here.
  return waitForServiceState(svc, kServiceStopped, std::chrono::seconds(30), "");
}

Status setRecovery(SC_HANDLE svc) {
  SC_ACTION actions[3];
  // Three restarts, each after 5000 ms; the failure count resets after 86400 s without a failure.
  for (auto& a : actions) a = SC_ACTION{SC_ACTION_RESTART, 5000};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    return Fail(Errorf("set service recovery: %w", lastError()));
  }
  // With the flag set, the actions also apply when the service stops with a nonzero exit code,
  // such as the service-specific codes the dispatcher reports, and not only when the process ends
  // unexpectedly.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
    return Fail(Errorf("set service recovery on error exit: %w", lastError()));
  }
  return {};
}

// Best effort: a failure to create the key or to set a value is ignored.
void registerEventSource(const std::string& name) {
  RegKey key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, eventSourceKey(name).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key.h,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  const std::wstring file = L"%SystemRoot%\\System32\\EventCreate.exe";
  // REG_EXPAND_SZ lets %SystemRoot% expand when the value is read; the size counts the terminating
  // null, (length + 1) × 2 bytes.
  RegSetValueExW(key.h, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                 static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key.h, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
}

Result<std::string> queryCommandLine(SC_HANDLE svc) {
  DWORD need = 0;
  // The first call, with no buffer, only learns the size; any result other than
  // ERROR_INSUFFICIENT_BUFFER is a failure.
  QueryServiceConfigW(svc, nullptr, 0, &need);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return Fail(Errorf("read service config: %w", lastError()));
  std::vector<char> buf(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  if (!QueryServiceConfigW(svc, cfg, need, &need)) return Fail(Errorf("read service config: %w", lastError()));
  // A missing binary path reads as an empty string.
  return Narrow(cfg->lpBinaryPathName ? cfg->lpBinaryPathName : L"");
}

// The manager handle closes on return, and the caller owns and must close the returned service
// handle. A missing service gives the bare system message.
Result<SC_HANDLE> openService(const std::string& name, DWORD access) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.h == nullptr) return Fail(Errorf("connect to the service manager: %w", lastError()));
  SC_HANDLE svc = OpenServiceW(scm.h, Widen(name).c_str(), access);
  if (svc == nullptr) return Fail(lastError());
  return svc;
}

}  // namespace

// Other states are shown by number; e.g. 7 gives "in state 7".
std::string serviceStateName(uint32_t state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStartPending: return "starting";
    case kServiceStopPending: return "stopping";
    case kServiceRunning: return "running";
  }
  return Format("in state %d", state);
}

Status writeServiceEnvironment(const std::string& name, const std::vector<std::string>& environment) {
  RegKey key;
  // The key is opened, not created, so the service key must already exist.
  if (LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, serviceKey(name).c_str(), 0, KEY_SET_VALUE, &key.h);
      rc != ERROR_SUCCESS) {
    return Fail(Errorf("open the service registry key: %w", codeError(rc)));
  }
  std::wstring multi;
  // Each string ends in a null and one more null ends the list; e.g. {"A=1", "B=2"} gives
  // A=1\0B=2\0\0, which is 9 characters or 18 bytes, and an empty list gives a single null.
  for (const auto& e : environment) multi += Widen(e) + L'\0';
  multi += L'\0';
  if (LSTATUS rc = RegSetValueExW(key.h, L"Environment", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi.data()),
                                  static_cast<DWORD>(multi.size() * sizeof(wchar_t)));
      rc != ERROR_SUCCESS) {
    return Fail(Errorf("write the service environment: %w", codeError(rc)));
  }
  return {};
}

Result<std::vector<std::string>> readServiceEnvironment(const std::string& name) {
  RegKey key;
  if (LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, serviceKey(name).c_str(), 0, KEY_QUERY_VALUE, &key.h);
      rc != ERROR_SUCCESS) {
    return Fail(Errorf("open the service registry key: %w", codeError(rc)));
  }
  DWORD type = 0, size = 0;
  LSTATUS rc = RegQueryValueExW(key.h, L"Environment", nullptr, &type, nullptr, &size);
  // A missing value means no environment, not an error.
  if (rc == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
  // Sized from the first query plus one character; if the second query fails, its error is
  // returned.
  std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
  if (rc == ERROR_SUCCESS) {
    rc = RegQueryValueExW(key.h, L"Environment", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
  }
  if (rc != ERROR_SUCCESS) return Fail(Errorf("read the service environment: %w", codeError(rc)));
  if (type != REG_MULTI_SZ) return Fail(Errorf("read the service environment: %w", Error("not a multi-string")));
  // Trimmed to what the second query wrote.
  data.resize(size / sizeof(wchar_t));
  std::vector<std::string> out;
  // Splits on nulls and skips empty pieces, so the closing double null yields nothing; e.g.
  // A=1\0B=2\0\0 gives "A=1" and "B=2", and a last entry with no null runs to the end.
  for (size_t at = 0; at < data.size();) {
    size_t end = data.find(L'\0', at);
    if (end == std::wstring::npos) end = data.size();
    if (end > at) out.push_back(Narrow(std::wstring_view(data).substr(at, end - at)));
    at = end + 1;
  }
  return out;
}

Status restrictStateDir(const std::string& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  // A protected DACL with full access for SYSTEM and the administrators, inherited by files and
  // subdirectories (OICI); unlike OwnerOnlyDescriptor it has no owner entry, and the protected
  // flag blocks entries inherited from the parent.
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", SDDL_REVISION_1,
                                                            &sd, nullptr)) {
    return Fail(Errorf("build state dir ACL: %w", lastError()));
  }
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  Status result;
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted)) {
    result = Fail(Errorf("read state dir ACL: %w", lastError()));
  } else if (!present || dacl == nullptr) {
    result = Fail(Errorf("read state dir ACL: %w", codeError(ERROR_OBJECT_NOT_FOUND)));
  } else {
    std::wstring path = Widen(dir);
    DWORD rc = SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                     dacl, nullptr);
    if (rc != ERROR_SUCCESS) result = Fail(Errorf("restrict state dir %s: %w", dir, codeError(rc)));
  }
  // Freed on every path, after SetNamedSecurityInfoW has used the ACL inside it.
  LocalFree(sd);
  return result;
}

bool windowsServiceInstalled(const std::string& name) {
  auto svc = openService(name, SERVICE_QUERY_STATUS);
  // Any open failure, access denied included, reads as not installed.
  if (!svc) return false;
  CloseServiceHandle(*svc);
  return true;
}

Result<StoredWindowsService> readWindowsService(const std::string& name) {
  auto opened = openService(name, SERVICE_QUERY_CONFIG);
  if (!opened) return Fail(Errorf("open service: %w", opened.error()));
  ScHandle svc(*opened);
  auto line = queryCommandLine(svc.h);
  if (!line) return Fail(line.error());
  // The command line comes from the service manager and the environment from the registry key.
  auto env = readServiceEnvironment(name);
  if (!env) return Fail(env.error());
  return StoredWindowsService{*line, *env};
}

Status installWindowsService(const WindowsServiceInstall& def) {
  // Full manager access, which creating a service needs.
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (scm.h == nullptr) return Fail(Errorf("connect to the service manager: %w", lastError()));
  const std::wstring name = Widen(def.name), display = Widen(def.displayName), line = Widen(def.commandLine);
  ScHandle svc(OpenServiceW(scm.h, name.c_str(), SERVICE_ALL_ACCESS));
  if (svc.h == nullptr) {
    svc.h = CreateServiceW(scm.h, name.c_str(), display.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, line.c_str(), nullptr, nullptr, nullptr, nullptr,
                           nullptr);
    if (svc.h == nullptr) return Fail(Errorf("create service: %w", lastError()));
  } else {
    // An existing service is stopped before its config changes, and any failure there ends the
    // install.
    if (auto ok = stopWindowsService(svc.h); !ok) return ok;
    if (auto current = queryCommandLine(svc.h); !current) return Fail(current.error());
    // Everything not named here keeps its installed value.
    if (!ChangeServiceConfigW(svc.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, line.c_str(), nullptr,
                              nullptr, nullptr, nullptr, nullptr, display.c_str())) {
      return Fail(Errorf("update service config: %w", lastError()));
    }
  }
  std::wstring description = Widen(def.description);
  SERVICE_DESCRIPTIONW desc{description.data()};
  // The description is best effort, and its result is ignored.
  ChangeServiceConfig2W(svc.h, SERVICE_CONFIG_DESCRIPTION, &desc);
  if (def.setRecovery) {
    if (auto ok = setRecovery(svc.h); !ok) return ok;
  }
  // Written only after the service exists, since writeServiceEnvironment only opens the service
  // key.
  if (auto ok = writeServiceEnvironment(def.name, def.environment); !ok) return ok;
  registerEventSource(def.name);
  if (!StartServiceW(svc.h, 0, nullptr)) return Fail(Errorf("start service: %w", lastError()));
  // A service that stops right after starting fails here with its exit code and def.logPath.
  return waitForServiceState(svc.h, kServiceRunning, def.startTimeout, def.logPath);
}

Status uninstallWindowsService(const std::string& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (scm.h == nullptr) return Fail(Errorf("connect to the service manager: %w", lastError()));
  ScHandle svc(OpenServiceW(scm.h, Widen(name).c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (svc.h == nullptr) {
    // A service that does not exist counts as uninstalled.
    if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) return {};
    return Fail(Errorf("open service: %w", lastError()));
  }
  if (auto ok = stopWindowsService(svc.h); !ok) return ok;
  // This call marks the service for deletion, and the system removes it once every handle to it is
  // closed, including svc on return.
  if (!DeleteService(svc.h)) return Fail(Errorf("delete service: %w", lastError()));
  // Removing the event source key is best effort, and its result is ignored.
  RegDeleteKeyW(HKEY_LOCAL_MACHINE, eventSourceKey(name).c_str());
  return {};
}

}  // namespace tavrin::platform
