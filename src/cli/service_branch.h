// `up` started by a service manager that runs the program as its service and must be handed
// the daemon to run (the Windows service manager). systemd starts `up` as a console would;
// service_run.h answers it.
#pragma once

#include <memory>

#include "base/error.h"
#include "service/service_loop.h"

namespace tavrin::cli {

class ServiceBranch {
 public:
  virtual ~ServiceBranch() = default;
  // Before the options are read: the environment defaults and the service log, which takes
  // everything printed from then on.
  virtual Status Prepare() = 0;
  // Runs the daemon under the manager until the service stops.
  virtual Status Run(const service::RunFunc& run) = 0;
};

// The branch for a process that runs as such a service; nullptr otherwise.
std::unique_ptr<ServiceBranch> serviceBranch();

}  // namespace tavrin::cli
