#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <ctime>

#include "base/thread_name.h"
#include "cli/interrupt.h"

namespace tavrin::cli {
namespace {

// Sent by the destructor to the watcher alone, to end its wait: the watcher sleeps in the
// kernel until a signal comes, never waking to look.
const int kWakeSignal = SIGRTMIN;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

struct InterruptCanceller::Waiting {};

InterruptCanceller::InterruptCanceller(CancelFunc cancel) {
  sigset_t set = StopSignals();
  sigaddset(&set, kWakeSignal);
  // Threads started from here on inherit the mask, so only the watcher takes the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this, set, cancel] {
    NameThisThread("signals");
    for (;;) {
      siginfo_t info;
      if (sigwaitinfo(&set, &info) < 0) continue;  // interrupted
      if (info.si_signo != kWakeSignal) {
        signalled_.store(true);
        cancel();
      } else if (info.si_code == SI_TKILL && info.si_pid == getpid()) {
        return;  // another process's wake signal is not the destructor's word
      }
    }
  });
}

InterruptCanceller::~InterruptCanceller() {
  pthread_kill(watcher_.native_handle(), kWakeSignal);
  watcher_.join();
  sigset_t set = StopSignals();
  // One that came after the watcher's last look is still pending.
  const timespec now{0, 0};
  while (sigtimedwait(&set, nullptr, &now) >= 0) signalled_.store(true);
  if (signalled_.load()) {
    // Ignoring also discards one that arrives before the mask is lifted.
    std::signal(SIGINT, SIG_IGN);
    std::signal(SIGTERM, SIG_IGN);
  }
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace tavrin::cli
