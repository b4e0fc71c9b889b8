#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "base/thread_name.h"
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

// Counts the signals read from fd; never blocks.
int TakeSignals(int fd) {
  int taken = 0;
  signalfd_siginfo info;
  while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) ++taken;
  return taken;
}

}  // namespace

// Both are descriptors, so the watcher sleeps in one poll with no signal of its own to wake it:
// a blocked signal stays pending on the process until the signal descriptor is read.
struct InterruptCanceller::Waiting {
  int signals = -1;
  int stop = -1;
  ~Waiting() {
    if (signals >= 0) ::close(signals);
    if (stop >= 0) ::close(stop);
  }
};

InterruptCanceller::InterruptCanceller(CancelFunc cancel) : waiting_(std::make_unique<Waiting>()) {
  sigset_t set = StopSignals();
  waiting_->signals = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  waiting_->stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Nothing would hear them: the signals keep their usual effect.
  if (waiting_->signals < 0 || waiting_->stop < 0) return;
  // Threads started from here on inherit the mask, so no thread takes the signals: they wait
  // for the watcher's descriptor.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::thread([this, cancel, signals = waiting_->signals, stop = waiting_->stop] {
    NameThisThread("signals");
    pollfd fds[2] = {{signals, POLLIN, 0}, {stop, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if (TakeSignals(signals) > 0) {
        signalled_.store(true);
        cancel();
      }
    }
  });
}

InterruptCanceller::~InterruptCanceller() {
  if (!watcher_.joinable()) return;
  const uint64_t one = 1;
  (void)!::write(waiting_->stop, &one, sizeof one);
  watcher_.join();
  // One that came after the watcher's last look is still pending.
  if (TakeSignals(waiting_->signals) > 0) signalled_.store(true);
  // As is one sent to this thread alone, which the descriptor does not show.
  sigset_t set = StopSignals();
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
