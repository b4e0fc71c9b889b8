// Ties the daemon's lifetime to the states a service manager sees: the daemon runs while the
// service is running, a stop request cancels it, and a daemon that ends unasked ends the
// service with an error so that the manager restarts it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/error.h"

namespace tavrin::service {

enum class ServiceCommand { Interrogate = 0, Stop = 1 };
enum class ServiceState { Running = 0, Stopping = 1, Stopped = 2 };

// "the daemon exited without being asked to stop"
extern const Error ErrExitedUnasked;

// The hand-over from the reader of the manager's requests to the loop: Send returns once the
// loop has taken the command, or false (the command dropped) when the loop has finished.
class CommandChannel;
using RunFunc = std::function<Status(const Context&)>;
using ReportFunc = std::function<void(ServiceState)>;
Status serviceLoop(const RunFunc& run, CommandChannel& commands, const ReportFunc& report);

class CommandChannel {
 public:
  bool Send(ServiceCommand cmd);

 private:
  friend Status serviceLoop(const RunFunc&, CommandChannel&, const ReportFunc&);
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ServiceCommand> pending_;
  std::optional<Status> result_;  // the daemon's, once it has ended
  bool finished_ = false;
};

// Runs the daemon until it ends, reporting each state on the caller's thread; the daemon's
// final error, or ErrExitedUnasked when it ended by itself without one. One loop per channel.
Status serviceLoop(const RunFunc& run, CommandChannel& commands, const ReportFunc& report);

}  // namespace tavrin::service
