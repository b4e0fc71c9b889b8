/*
 * Holds the command table and dispatches on the first argument: Main looks the name up in
 * kCommands, then among the hidden names, and passes the remaining arguments to the handler.
 * UsageText renders the same table, and the manual page and completions are built from it in table
 * order.
 */
#include <algorithm>
#include <cstdio>
#include <map>

#include "base/format.h"
#include "cli/command_flags.h"
#include "cli/command_table.h"
#include "cli/docs.h"

namespace tavrin::cli {
namespace {

// Serves help, -h and --help, which exit 0, unlike a bare tavrin with no arguments.
int PrintUsage(const Args&) {
  std::fputs(UsageText().c_str(), stdout);
  return 0;
}

int PrintVersion(const Args&) {
  std::printf("tavrin %s\n", TAVRIN_VERSION);
  return 0;
}

// A null flags function marks a command that takes no options: the manual page then omits [flags]
// and the completion scripts give it no option list.
const Command kCommands[] = {
    {"up", "Connect to the mesh network", "", cmdUp, upDocs},
    {"connect", "Reconnect an installed daemon session", "", cmdConnect, nullptr},
    {"down", "Disconnect from the mesh network", "", cmdDown, nullptr},
    {"status", "Show connection status", "", cmdStatus, jsonOutputDocs},
    {"ip", "Print this node's mesh IP", "", cmdIP, nullptr},
    {"peers", "List connected peers", "", cmdPeers, jsonOutputDocs},
    {"ping", "Ping a peer through the mesh", "<hostname-or-ip>", cmdPing, nullptr},
    {"routes", "Show mesh, accepted and advertised routes as installed", "", cmdRoutes, jsonOutputDocs},
    {"wg", "Show raw WireGuard peer state (handshakes, traffic)", "", cmdWG, nullptr},
    {"metrics", "Print the daemon's metrics in the Prometheus text format", "", cmdMetrics, nullptr},
    {"node",
     "Manage nodes (admin): tavrin node ls | rm <ip|id> | routes <ip|host|id> [--approve|--reject cidr,...]",
     "ls | rm <ip|id> | routes [approve|reject] <ip|host|id> [cidr,...]", cmdNode, nodeDocs},
    {"desktop", "Open the local desktop control panel", "", cmdDesktop, desktopDocs},
    {"install", "Install tavrin as the privileged system daemon", "", cmdInstall, installDocs},
    {"uninstall", "Remove the privileged system daemon", "", cmdUninstall, nullptr},
    {"logout", "Deregister node and clean up", "", cmdLogout, nullptr},
    {"version", "Show version info", "", PrintVersion, nullptr},
};

// Names that run a listed command, or help, without being listed themselves; the ones starting
// with "_" serve the generated documentation and completions.
const std::map<std::string, int (*)(const Args&)>& hiddenCommands() {
  static const std::map<std::string, int (*)(const Args&)> table = {
      {"reconnect", cmdConnect}, {"help", PrintUsage},      {"-h", PrintUsage},
      {"--help", PrintUsage},    {"_docs", cmdGenerateDocs}, {"_peer-names", cmdPeerNames},
  };
  return table;
}

}  // namespace

std::span<const Command> CommandTable() { return kCommands; }

std::string UsageText() {
  std::string text = Format("tavrin — %s\n\nUsage:\n  tavrin <command> [flags]\n\nCommands:\n", kProgramSummary);
  for (const Command& c : kCommands) {
    std::string name = c.name;
    // Pads each name to nine columns so the summaries line up. For example, "up" gains seven
    // spaces, and with the two-space indent and one separator its summary starts at column 13, the
    // same column as for "uninstall", the longest name.
    name.resize(std::max<size_t>(name.size(), 9), ' ');
    text += Format("  %s %s\n", name, c.summary);
  }
  return text + "\nRun 'tavrin up --help' for connection options.\n";
}

int Main(const Args& args) {
  if (args.empty()) {
    std::fputs(UsageText().c_str(), stdout);
    // No command at all is a usage error: exit status 1, with the usage on standard output.
    return 1;
  }
  const Args rest(args.begin() + 1, args.end());
  for (const Command& c : kCommands) {
    if (args[0] == c.name) return c.run(rest);
  }
  // Checked only after kCommands misses, so a hidden name can never shadow a listed command.
  const auto& hidden = hiddenCommands();
  if (auto it = hidden.find(args[0]); it != hidden.end()) return it->second(rest);
  std::fprintf(stderr, "Unknown command: %s\n", args[0].c_str());
  // Flushes the error before the usage goes to standard output, so the two appear in order on a
  // shared terminal.
  std::fflush(stderr);
  std::fputs(UsageText().c_str(), stdout);
  return 1;
}

}  // namespace tavrin::cli
