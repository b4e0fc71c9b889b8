#include <cstdio>
#include <functional>
#include <map>

#include "cli/commands.h"

namespace tavrin::cli {

const char kUsage[] =
    "tavrin — Mesh VPN Client\n"
    "\n"
    "Usage:\n"
    "  tavrin <command> [flags]\n"
    "\n"
    "Commands:\n"
    "  up        Connect to the mesh network\n"
    "  connect   Reconnect an installed daemon session\n"
    "  down      Disconnect from the mesh network\n"
    "  status    Show connection status\n"
    "  ip        Print this node's mesh IP\n"
    "  peers     List connected peers\n"
    "  ping      Ping a peer through the mesh\n"
    "  routes    Show mesh, accepted and advertised routes as installed\n"
    "  wg        Show raw WireGuard peer state (handshakes, traffic)\n"
    "  node      Manage nodes (admin): tavrin node ls | rm <ip|id> | routes <ip|host|id> [--approve|--reject "
    "cidr,...]\n"
    "  desktop   Open the local desktop control panel\n"
    "  install   Install tavrin as the privileged system daemon\n"
    "  uninstall Remove the privileged system daemon\n"
    "  logout    Deregister node and clean up\n"
    "  version   Show version info\n"
    "\n"
    "Run 'tavrin up --help' for connection options.\n";

namespace {

int PrintUsage(const Args&) {
  std::fputs(kUsage, stdout);
  return 0;
}

int PrintVersion(const Args&) {
  std::printf("tavrin %s\n", TAVRIN_VERSION);
  return 0;
}

const std::map<std::string, std::function<int(const Args&)>>& Commands() {
  static const std::map<std::string, std::function<int(const Args&)>> table = {
      {"up", cmdUp},           {"connect", cmdConnect}, {"reconnect", cmdConnect}, {"down", cmdDown},
      {"status", cmdStatus},   {"ip", cmdIP},           {"peers", cmdPeers},       {"ping", cmdPing},
      {"routes", cmdRoutes},   {"wg", cmdWG},           {"logout", cmdLogout},     {"node", cmdNode},
      {"install", cmdInstall}, {"uninstall", cmdUninstall}, {"desktop", cmdDesktop}, {"version", PrintVersion},
      {"help", PrintUsage},    {"-h", PrintUsage},      {"--help", PrintUsage},
  };
  return table;
}

}  // namespace

int Main(const Args& args) {
  if (args.empty()) {
    std::fputs(kUsage, stdout);
    return 1;
  }
  const auto& table = Commands();
  auto it = table.find(args[0]);
  if (it == table.end()) {
    std::fprintf(stderr, "Unknown command: %s\n", args[0].c_str());
    std::fflush(stderr);
    std::fputs(kUsage, stdout);
    return 1;
  }
  return it->second(Args(args.begin() + 1, args.end()));
}

}  // namespace tavrin::cli
