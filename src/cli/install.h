// `install` and `uninstall` over a service host, so tests can point them at a scratch root.
#pragma once

#include <iosfwd>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "service/service_host.h"

namespace tavrin::cli {

struct InstallFlagValues {
  std::string* stateDir;
  std::string* socket;
  std::string* binary;
  std::string* controlUser;
};
// Defines the options `install` has besides those of `up`, with system's defaults.
InstallFlagValues installFlags(FlagSet& fs, const std::string& system);

int runInstall(const Args& args, service::ServiceHost& host, std::ostream& out, std::ostream& err);
int runUninstall(service::ServiceHost& host, std::ostream& out, std::ostream& err);

// This system's service manager: systemd on Linux, the service manager on Windows.
Result<std::unique_ptr<service::ServiceHost>> SystemServiceHost();

}  // namespace tavrin::cli
