/*
 * Implements the `up` command: flags become a DaemonConfig, host defaults fill the gaps, and the
 * daemon runs either under a platform service branch or in the foreground. In the foreground a
 * signal watcher cancels the run context. When the service manager expects readiness reports, the
 * run goes through runReportingToServiceManager. Failures are printed to stderr and become exit
 * status 2 for bad flags and 1 otherwise, with 0 for a clean end.
 */
#include "cli/up.h"

#include <cstdio>
#include <iostream>

#include "base/env.h"
#include "base/format.h"
#include "base/netip.h"
#include "cli/commands.h"
#include "cli/connection_options.h"
#include "cli/interrupt.h"
#include "cli/service_branch.h"
#include "cli/service_run.h"
#include "client/daemon.h"
#include "client/state.h"
#include "platform/host.h"
#include "platform/service_notify.h"
#include "routes/routes.h"
#include "service/auth_key_file.h"
#include "tlsid/pin.h"

namespace tavrin::cli {

RouteFlagValues routeFlags(FlagSet& fs) {
  // The pointers address values fs owns, so they hold parsed values only after fs.Parse has run.
  RouteFlagValues v{
      &fs.String("advertise-routes", "",
                 "LAN prefixes this node forwards for the mesh, comma-separated (Linux; needs approval on the "
                 "control plane)"),
      &fs.Bool("accept-routes", false, "Install the subnet routes peers were approved for"),
      &fs.Bool("snat-subnet-routes", true,
               "Masquerade traffic into advertised LANs as this node, so LAN devices need no route back to the "
               "mesh"),
  };
  return v;
}

std::string defaultSTUNAddr(const std::string& server) {
  std::string host = server;
  if (auto split = netip::SplitHostPort(server)) host = split->first;
  if (host.empty()) return "";
  return netip::JoinHostPort(host, "3478");
}

Result<client::DaemonConfig> parseUpOptions(const std::vector<std::string>& args, std::ostream& out) {
  FlagSet fs("up");
  fs.SetOutput(out);
  ConnectionOptions o;
  // The auth key's default is derived from this host's auth-key file path.
  defineConnectionOptions(fs, o, defaultAuthKey(service::AuthKeyFilePath(platform::HostSystem())));
  if (auto ok = fs.Parse(args); !ok) return Fail(ok.error());

  client::DaemonConfig cfg;
  cfg.ServerAddr = o.server;
  cfg.AuthKey = o.authkey;
  cfg.Hostname = o.hostname;
  cfg.InterfaceName = o.interface;
  cfg.ListenPort = o.port;
  cfg.MTU = o.mtu;
  cfg.STUNAddr = o.stun;
  cfg.RelayAddr = o.relay;
  cfg.AcceptDNS = o.acceptDNS;
  cfg.DNSDomain = o.dnsDomain;
  cfg.UpdateURL = o.updateURL;
  cfg.Trust.Pins = o.pins.values();
  cfg.Trust.CAFile = o.tlsCA;
  cfg.Trust.UseSystem = o.tlsSystem;
  cfg.Trust.ServerName = o.tlsServerName;
  cfg.AdvertiseRoutes = routes::Parse(*o.routes.advertiseRoutes);
  cfg.AcceptRoutes = *o.routes.acceptRoutes;
  // The flag asks for masquerading, and the config stores its negation.
  cfg.NoSNAT = !*o.routes.snatSubnetRoutes;
  cfg.Version = TAVRIN_VERSION;
  return cfg;
}

int runUp(const std::vector<std::string>& args, ServiceBranch* service) {
  if (service != nullptr) {
    // Prepare runs before option parsing, so for a service any flag errors already reach the
    // redirected streams.
    if (auto ok = service->Prepare(); !ok) {
      std::fprintf(stderr, "%s", Format("Error: %v\n", ok.error()).c_str());
      return 1;
    }
  }
  auto parsed = parseUpOptions(args, std::cerr);
  // The parser has already printed its message and usage, so nothing more is written here.
  if (!parsed) return 2;
  client::DaemonConfig cfg = std::move(*parsed);
  if (cfg.AuthKey.empty()) {
    std::fprintf(stderr, "Error: --authkey or TAVRIN_AUTH_KEY is required\n");
    return 1;
  }
  // A failed hostname lookup leaves the name empty.
  if (cfg.Hostname.empty()) cfg.Hostname = platform::Hostname().value_or("");
  if (cfg.STUNAddr.empty()) cfg.STUNAddr = defaultSTUNAddr(cfg.ServerAddr);
  auto socket_path = client::SocketPath();
  if (!socket_path) {
    std::fprintf(stderr, "%s", Format("Error: %v\n", socket_path.error()).c_str());
    return 1;
  }
  cfg.SocketPath = *socket_path;

  std::printf("Connecting to %s as %s...\n", cfg.ServerAddr.c_str(), cfg.Hostname.c_str());
  // Flushed so the line appears before any daemon output even when stdout is a pipe or a file.
  std::fflush(stdout);
  auto newDaemon = [&]() -> std::unique_ptr<client::Daemon> {
    auto daemon = client::NewDaemon(cfg);
    if (daemon) return std::move(*daemon);
    std::fprintf(stderr, "%s", Format("Error: %v\n", daemon.error()).c_str());
    return nullptr;
  };
  Status result;
  if (service != nullptr) {
    // No signal watching: the manager's stop request is how a service is stopped, and a
    // console event such as a user logging off must not end it.
    auto daemon = newDaemon();
    if (!daemon) return 1;
    result = service->Run([&](const Context& c) { return daemon->Run(c); });
  } else {
    // Listening starts before the daemon exists so that every thread it starts leaves the
    // signals to the watcher.
    auto [ctx, cancel] = WithCancel(Context::Background());
    InterruptCanceller on_signal(cancel);
    auto daemon = newDaemon();
    if (!daemon) return 1;
    auto run = [&](const Context& c) { return daemon->Run(c); };
    // Either way the same ctx stops the daemon, and cancel is passed so the reporting path can end
    // its forwarder thread.
    result = platform::ServiceManagerWaitsForReports() ? runReportingToServiceManager(run, ctx, cancel) : run(ctx);
  }
  if (!result) {
    std::fprintf(stderr, "%s", Format("Error: %v\n", result.error()).c_str());
    return 1;
  }
  return 0;
}

int cmdUp(const Args& args) { return runUp(args, serviceBranch().get()); }

}  // namespace tavrin::cli
