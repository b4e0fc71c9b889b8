#include "cli/up.h"

#include <cstdio>
#include <iostream>

#include "base/env.h"
#include "base/format.h"
#include "base/netip.h"
#include "cli/commands.h"
#include "cli/interrupt.h"
#include "client/daemon.h"
#include "client/state.h"
#include "platform/host.h"
#include "routes/routes.h"
#include "service/auth_key_file.h"
#include "tlsid/pin.h"

namespace tavrin::cli {

RouteFlagValues routeFlags(FlagSet& fs) {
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
  client::DaemonConfig cfg;
  FlagSet fs("up");
  fs.SetOutput(out);
  // Computed before parsing, as the option's default.
  std::string auth_default = envDefault("TAVRIN_AUTH_KEY", "");
  if (auth_default.empty()) auth_default = service::ReadAuthKeyFile(platform::HostSystem());

  fs.StringVar(&cfg.ServerAddr, "server", "localhost:50051", "Coordination server address");
  fs.StringVar(&cfg.AuthKey, "authkey", auth_default, "Pre-authentication key");
  fs.HideDefault("authkey");
  fs.StringVar(&cfg.Hostname, "hostname", "", "Override hostname (default: system hostname)");
  fs.StringVar(&cfg.InterfaceName, "interface", "tavrin0", "TUN interface name");
  fs.IntVar(&cfg.ListenPort, "port", client::kDefaultListenPort, "UDP port for WireGuard");
  fs.IntVar(&cfg.MTU, "mtu", client::kDefaultMTU, "WireGuard interface MTU (default: 1420, jumbo: 8920)");
  fs.StringVar(&cfg.STUNAddr, "stun", "",
               "STUN server for NAT discovery (default: the coordination server on port 3478)");
  fs.StringVar(&cfg.RelayAddr, "relay", "", "DERP relay used when no direct path exists");
  fs.BoolVar(&cfg.AcceptDNS, "accept-dns", true, "Point the system resolver at MagicDNS so peer names work everywhere");
  fs.StringVar(&cfg.DNSDomain, "dns-domain", "mesh.internal", "Suffix mesh hostnames live under");
  fs.StringVar(&cfg.UpdateURL, "update-url", TAVRIN_DEFAULT_UPDATE_URL,
               "HTTPS release metadata endpoint (empty disables checks)");
  tlsid::PinList pins;
  fs.Var(pins, "tls-pin",
         "Server key fingerprint, sha256:… as printed by tavrin-server at startup (repeat or comma-separate to "
         "accept several during a key rotation)");
  fs.StringVar(&cfg.Trust.CAFile, "tls-ca", "", "PEM bundle to verify the server's certificate chain against");
  fs.BoolVar(&cfg.Trust.UseSystem, "tls-system", false,
             "Verify the server against the system root store (needs a publicly trusted certificate)");
  fs.StringVar(&cfg.Trust.ServerName, "tls-server-name", "",
               "Name to verify the certificate against, when it differs from the dialled address");
  RouteFlagValues route = routeFlags(fs);

  if (auto ok = fs.Parse(args); !ok) return Fail(ok.error());
  cfg.Trust.Pins = pins.values();
  cfg.AdvertiseRoutes = routes::Parse(*route.advertiseRoutes);
  cfg.AcceptRoutes = *route.acceptRoutes;
  cfg.NoSNAT = !*route.snatSubnetRoutes;
  cfg.Version = TAVRIN_VERSION;
  return cfg;
}

int cmdUp(const Args& args) {
  auto parsed = parseUpOptions(args, std::cerr);
  if (!parsed) return 2;
  client::DaemonConfig cfg = std::move(*parsed);
  if (cfg.AuthKey.empty()) {
    std::fprintf(stderr, "Error: --authkey or TAVRIN_AUTH_KEY is required\n");
    return 1;
  }
  if (cfg.Hostname.empty()) cfg.Hostname = platform::Hostname().value_or("");
  if (cfg.STUNAddr.empty()) cfg.STUNAddr = defaultSTUNAddr(cfg.ServerAddr);
  auto socket_path = client::SocketPath();
  if (!socket_path) {
    std::fprintf(stderr, "%s", Format("Error: %v\n", socket_path.error()).c_str());
    return 1;
  }
  cfg.SocketPath = *socket_path;

  std::printf("Connecting to %s as %s...\n", cfg.ServerAddr.c_str(), cfg.Hostname.c_str());
  std::fflush(stdout);
  // Listening starts before the daemon exists so that every thread it starts leaves the
  // signals to the watcher.
  auto [ctx, cancel] = WithCancel(Context::Background());
  Status result;
  {
    InterruptCanceller on_signal(cancel);
    auto daemon = client::NewDaemon(cfg);
    if (!daemon) {
      std::fprintf(stderr, "%s", Format("Error: %v\n", daemon.error()).c_str());
      return 1;
    }
    result = (*daemon)->Run(ctx);
  }
  if (!result) {
    std::fprintf(stderr, "%s", Format("Error: %v\n", result.error()).c_str());
    return 1;
  }
  return 0;
}

}  // namespace tavrin::cli
