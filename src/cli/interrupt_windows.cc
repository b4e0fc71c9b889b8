#include <windows.h>

#include "base/thread_name.h"
#include "cli/interrupt.h"

namespace tavrin::cli {
namespace {

// The console runs its handler on a thread of its own; the handler only wakes the watcher.
HANDLE wakeEvent() {
  static HANDLE h = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return h;
}
// Set once the canceller is gone, which is as far as a closing console needs to wait.
HANDLE doneEvent() {
  static HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  return h;
}

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      SetEvent(wakeEvent());
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends as soon as this returns: give the cancelled work its few seconds.
      SetEvent(wakeEvent());
      WaitForSingleObject(doneEvent(), 4000);
      return TRUE;
    default:
      // A service also hears every user's log-off: not a reason to stop.
      return FALSE;
  }
}

}  // namespace

// The destructor's word to the watcher, which otherwise sleeps until a console event.
struct InterruptCanceller::Waiting {
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ~Waiting() {
    if (stop) CloseHandle(stop);
  }
};

InterruptCanceller::InterruptCanceller(CancelFunc cancel) : waiting_(std::make_unique<Waiting>()) {
  ResetEvent(wakeEvent());
  ResetEvent(doneEvent());
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  watcher_ = std::thread([this, cancel, stop = waiting_->stop] {
    NameThisThread("signals");
    const HANDLE events[2] = {wakeEvent(), stop};
    while (WaitForMultipleObjects(2, events, FALSE, INFINITE) == WAIT_OBJECT_0) {
      signalled_.store(true);
      cancel();
    }
  });
}

InterruptCanceller::~InterruptCanceller() {
  SetEvent(waiting_->stop);
  watcher_.join();
  // One that came after the watcher's last look.
  if (WaitForSingleObject(wakeEvent(), 0) == WAIT_OBJECT_0) signalled_.store(true);
  // After one the process is on its way out: later ones are ignored rather than killing it.
  if (signalled_.load()) SetConsoleCtrlHandler(nullptr, TRUE);
  SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  SetEvent(doneEvent());
}

}  // namespace tavrin::cli
