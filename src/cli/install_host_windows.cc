/*
 * On Windows builds the system service host is the one NewWindowsHost returns.
 */
#include "cli/install.h"
#include "service/windows_host.h"

namespace tavrin::cli {

Result<std::unique_ptr<service::ServiceHost>> SystemServiceHost() { return service::NewWindowsHost(); }

}  // namespace tavrin::cli
