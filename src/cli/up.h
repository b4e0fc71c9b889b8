// The `up` command's options and the pieces of its start-up that tests reach directly.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "client/daemon_config.h"

namespace tavrin::cli {

struct RouteFlagValues {
  std::string* advertiseRoutes;
  bool* acceptRoutes;
  bool* snatSubnetRoutes;
};

// Defines advertise-routes, accept-routes and snat-subnet-routes on fs.
RouteFlagValues routeFlags(FlagSet& fs);

// The STUN server implied by the control-plane address: its host on port 3478; empty for an
// empty host.
std::string defaultSTUNAddr(const std::string& server);

// Parses the options of `up` into a configuration (the fields the options set). On a parse
// error or a help request the parser has already written its message and usage to `out`.
Result<client::DaemonConfig> parseUpOptions(const std::vector<std::string>& args, std::ostream& out);

class ServiceBranch;
// `up` with the arguments after its name; service, when not null, runs the daemon for the
// service manager that started the process. The exit status.
int runUp(const std::vector<std::string>& args, ServiceBranch* service);

}  // namespace tavrin::cli
