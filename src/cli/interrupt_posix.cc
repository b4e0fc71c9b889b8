#include <signal.h>

#include <cerrno>
#include <csignal>
#include <ctime>

#include "cli/interrupt.h"

namespace tavrin::cli {
namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

InterruptCanceller::InterruptCanceller(CancelFunc cancel) {
  sigset_t set = StopSignals();
  // Threads started from here on inherit the mask, so only the watcher takes the signals.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this, set, cancel] {
    // Woken regularly so that the destructor can end the wait.
    const timespec tick{0, 100'000'000};
    while (!stop_.load()) {
      if (sigtimedwait(&set, nullptr, &tick) >= 0) {
        signalled_.store(true);
        cancel();
      }
    }
  });
}

InterruptCanceller::~InterruptCanceller() {
  stop_.store(true);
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
