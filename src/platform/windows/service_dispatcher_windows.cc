/*
 * Runs the process as a single Windows service. runServiceDispatcher blocks in the system
 * dispatcher, which calls serviceMain on another thread; serviceMain registers handleControl and
 * runs the body with a ServiceIO. Control requests flow through a locked queue from handleControl
 * to nextRequest until endRequests closes it, and when the body returns, the service reports
 * stopped with its exit code. These functions reach the shared state through g_dispatch, which
 * points at a Dispatch that lives on runServiceDispatcher's stack only while the dispatcher runs.
 */
#include <windows.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "platform/windows/windows_host.h"
#include "platform/windows_service.h"

namespace tavrin::platform {
namespace {

// The dispatcher calls back without a context argument: one service per process, kept here.
struct Dispatch {
  std::wstring name;
  std::function<uint32_t(ServiceIO&)> body;
  SERVICE_STATUS_HANDLE status = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<ServiceRequest> requests;
  bool ended = false;
};
Dispatch* g_dispatch = nullptr;

void setStatus(uint32_t state, uint32_t waitHint, DWORD exitCode) {
  SERVICE_STATUS st{};
  st.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  st.dwCurrentState = state;
  // Stop and shutdown are accepted only while running; every other state accepts no controls.
  st.dwControlsAccepted = state == kServiceRunning ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  st.dwWaitHint = waitHint;
  // A nonzero body result is reported as a service-specific exit code; e.g. 3 gives
  // ERROR_SERVICE_SPECIFIC_ERROR with 3.
  if (exitCode != 0) {
    st.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
    st.dwServiceSpecificExitCode = exitCode;
  }
  SetServiceStatus(g_dispatch->status, &st);
}

DWORD WINAPI handleControl(DWORD control, DWORD, void*, void*) {
  ServiceRequest r = control == SERVICE_CONTROL_STOP          ? ServiceRequest::Stop
                     : control == SERVICE_CONTROL_SHUTDOWN    ? ServiceRequest::Shutdown
                     : control == SERVICE_CONTROL_INTERROGATE ? ServiceRequest::Interrogate
                                                              : ServiceRequest::Other;
  {
    std::lock_guard lock(g_dispatch->mu);
    // Once requests have ended, further controls are dropped rather than queued.
    if (!g_dispatch->ended) g_dispatch->requests.push_back(r);
  }
  g_dispatch->cv.notify_all();
  return NO_ERROR;
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  g_dispatch->status = RegisterServiceCtrlHandlerExW(g_dispatch->name.c_str(), handleControl, nullptr);
  if (g_dispatch->status == nullptr) return;
  ServiceIO io;
  io.report = [](uint32_t state, uint32_t waitHint) { setStatus(state, waitHint, 0); };
  io.nextRequest = []() -> std::optional<ServiceRequest> {
    std::unique_lock lock(g_dispatch->mu);
    g_dispatch->cv.wait(lock, [] { return g_dispatch->ended || !g_dispatch->requests.empty(); });
    // After the end, nextRequest returns nothing, even if requests remain queued.
    if (g_dispatch->ended) return std::nullopt;
    ServiceRequest r = g_dispatch->requests.front();
    g_dispatch->requests.pop_front();
    return r;
  };
  io.endRequests = [] {
    {
      std::lock_guard lock(g_dispatch->mu);
      g_dispatch->ended = true;
    }
    g_dispatch->cv.notify_all();
  };
  uint32_t exitCode = g_dispatch->body(io);
  // Ends requests even if the body did not, so that no caller of nextRequest keeps waiting past
  // the stop report.
  io.endRequests();
  setStatus(kServiceStopped, 0, exitCode);
}

}  // namespace

Status runServiceDispatcher(const std::string& name, std::function<uint32_t(ServiceIO&)> body) {
  Dispatch dispatch;
  dispatch.name = Widen(name);
  dispatch.body = std::move(body);
  g_dispatch = &dispatch;
  SERVICE_TABLE_ENTRYW table[] = {{dispatch.name.data(), serviceMain}, {nullptr, nullptr}};
  BOOL ok = StartServiceCtrlDispatcherW(table);
  // Read at once, before anything else can change the thread's last error.
  DWORD err = GetLastError();
  g_dispatch = nullptr;
  if (!ok) return Fail(Errorf("service dispatcher: %w", Error(SystemMessage(err))));
  return {};
}

}  // namespace tavrin::platform
