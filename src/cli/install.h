// `install` and `uninstall` over a service host, so tests can point them at a scratch root.
#pragma once

#include <iosfwd>
#include <memory>

#include "cli/commands.h"
#include "service/service_host.h"

namespace tavrin::cli {

int runInstall(const Args& args, service::ServiceHost& host, std::ostream& out, std::ostream& err);
int runUninstall(service::ServiceHost& host, std::ostream& out, std::ostream& err);

// This system's service manager: systemd on Linux, the service manager on Windows.
Result<std::unique_ptr<service::ServiceHost>> SystemServiceHost();

}  // namespace tavrin::cli
