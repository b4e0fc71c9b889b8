/*
 * Runs the daemon on its own thread and hands commands from the manager's reader to the calling
 * thread through CommandChannel. The loop and Send share the channel's mutex and condition
 * variable: Send queues a command and waits until the loop takes it. The daemon thread stores its
 * result and wakes the loop, and the loop marks the channel finished so that later Sends fail.
 * Every report is made on the caller's thread, outside the lock.
 */
#include "service/service_loop.h"

#include <thread>

namespace tavrin::service {

const Error ErrExitedUnasked = Error::Sentinel("the daemon exited without being asked to stop");

bool CommandChannel::Send(ServiceCommand cmd) {
  std::unique_lock lock(mu_);
  if (finished_) return false;
  pending_.push_back(cmd);
  cv_.notify_all();
  // Wakes when the loop has popped the command or has finished. Once finished_ is true, Send never
  // waits again.
  cv_.wait(lock, [&] { return pending_.empty() || finished_; });
  // The loop finished without taking the command, so the command is dropped and Send returns
  // false.
  if (!pending_.empty()) {
    pending_.clear();
    return false;
  }
  return true;
}

Status serviceLoop(const RunFunc& run, CommandChannel& commands, const ReportFunc& report) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The daemon thread gets its own copy of the context. It publishes the result under the
  // channel's lock, so the loop's check of result_ cannot miss the wake-up.
  std::thread daemon([&, ctx = ctx] {
    Status result = run(ctx);
    std::lock_guard lock(commands.mu_);
    commands.result_ = std::move(result);
    commands.cv_.notify_all();
  });
  report(ServiceState::Running);

  bool stopping = false;
  std::unique_lock lock(commands.mu_);
  while (!commands.result_) {
    if (commands.pending_.empty()) {
      commands.cv_.wait(lock);
      continue;
    }
    ServiceCommand cmd = commands.pending_.front();
    commands.pending_.pop_front();
    // Wakes the Send that is waiting for its command to be taken.
    commands.cv_.notify_all();
    // Reports and cancellation go to other components: never under the lock.
    lock.unlock();
    if (cmd == ServiceCommand::Interrogate) {
      report(stopping ? ServiceState::Stopping : ServiceState::Running);
    } else if (cmd == ServiceCommand::Stop && !stopping) {
      stopping = true;
      report(ServiceState::Stopping);
      cancel();
    }
    lock.lock();
  }
  Status result = std::move(*commands.result_);
  commands.finished_ = true;
  commands.cv_.notify_all();
  lock.unlock();
  daemon.join();

  // The daemon ended without a Stop. A successful return becomes ErrExitedUnasked, while a real
  // error is passed on unchanged.
  if (!stopping) {
    report(ServiceState::Stopping);
    if (result) result = Fail(ErrExitedUnasked);
  }
  report(ServiceState::Stopped);
  // Cancels the context even after a normal end, so the context is always released.
  cancel();
  return result;
}

}  // namespace tavrin::service
