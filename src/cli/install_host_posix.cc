/*
 * On POSIX builds the system service host is the one NewSystemdHost returns.
 */
#include "cli/install.h"
#include "service/systemd_host.h"

namespace tavrin::cli {

Result<std::unique_ptr<service::ServiceHost>> SystemServiceHost() { return service::NewSystemdHost(); }

}  // namespace tavrin::cli
