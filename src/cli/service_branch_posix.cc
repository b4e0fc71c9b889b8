#include "cli/service_branch.h"

namespace tavrin::cli {

// systemd runs `up` as a console does; it is told the daemon's states through service_run.h.
std::unique_ptr<ServiceBranch> serviceBranch() { return nullptr; }

}  // namespace tavrin::cli
