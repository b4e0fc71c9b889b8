// `status`, `ip`, `peers`, `routes`, `wg`, `metrics`, `ping`, `down`, `connect` and `logout`: one request
// each to the running daemon (four for `ping`).
#include <cstdio>
#include <filesystem>
#include <iostream>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "cli/api_client.h"
#include "cli/commands.h"
#include "cli/list_views.h"
#include "cli/ping_view.h"
#include "cli/status_view.h"
#include "client/state.h"

namespace tavrin::cli {
namespace {

int printError(const Error& err) {
  std::fprintf(stderr, "%s", Format("%v\n", err).c_str());
  return 1;
}

// POSTs "{}" to path and prints the reply as it came, with a newline after it.
int postAndPrint(const std::string& path) {
  auto body = apiPost(path, "{}");
  if (!body) return printError(body.error());
  std::printf("%s\n", body->c_str());
  return 0;
}

// GETs path and prints the reply as it came when raw, else decoded and shown; what names the
// reply in the message for one that does not decode.
template <typename Decode, typename Show>
int showReply(const char* path, bool raw, const char* what, Decode decode, Show show) {
  auto body = apiGet(path);
  if (!body) return printError(body.error());
  if (raw) return printJSON(*body) ? 0 : 1;
  auto decoded = decode(*body);
  if (!decoded) {
    std::fprintf(stderr, "%s", Format("invalid daemon %s response: %v\n", std::string(what), decoded.error()).c_str());
    return 1;
  }
  std::fputs(show(*decoded).c_str(), stdout);
  return 0;
}

}  // namespace

bool& jsonOutputFlag(FlagSet& fs) { return fs.Bool("json", false, "Print raw JSON for app integrations"); }

int cmdStatus(const Args& args) {
  FlagSet fs("status");
  bool& raw = jsonOutputFlag(fs);
  if (!fs.Parse(args)) return 2;
  return showReply("/status", raw, "status", decodeStatus, formatStatus);
}

int cmdIP(const Args&) {
  auto body = apiGet("/status");
  if (!body) return printError(body.error());
  auto status = decodeStatus(*body);
  if (!status) {
    std::fprintf(stderr, "%s", Format("invalid daemon status response: %v\n", status.error()).c_str());
    return 1;
  }
  if (!status->Connected) {
    std::fprintf(stderr, "not connected to tavrin\n");
    return 1;
  }
  if (status->IP.empty()) {
    std::fprintf(stderr, "connected but no mesh IP has been assigned yet\n");
    return 1;
  }
  std::printf("%s\n", status->IP.c_str());
  return 0;
}

int cmdPeers(const Args& args) {
  FlagSet fs("peers");
  bool& raw = jsonOutputFlag(fs);
  if (!fs.Parse(args)) return 2;
  return showReply("/peers", raw, "peers", decodePeers, formatPeers);
}

int cmdRoutes(const Args& args) {
  FlagSet fs("routes");
  bool& raw = jsonOutputFlag(fs);
  if (!fs.Parse(args)) return 2;
  return showReply("/routes", raw, "routes", decodeRoutes, formatRoutes);
}

// The exposition text as it came; it ends with its own line feed.
int cmdMetrics(const Args& args) {
  FlagSet fs("metrics");
  if (!fs.Parse(args)) return 2;
  auto body = apiGet("/metrics");
  if (!body) return printError(body.error());
  std::fputs(body->c_str(), stdout);
  return 0;
}

// The daemon's error object is no list, so it is reported as an undecodable reply.
int cmdWG(const Args&) { return showReply("/wg", false, "WireGuard", decodeWireGuard, formatWireGuard); }

// No flags: only the first argument counts, "--json" included.
int cmdPing(const Args& args) {
  if (args.empty()) {
    std::fprintf(stderr, "Usage: tavrin ping <hostname-or-ip>\n");
    return 1;
  }
  const std::string& target = args[0];
  std::printf("%s", Format("PING %s through tavrin:\n", target).c_str());
  const std::string body = "{\"target\":" + json::QuoteString(target) + "}";
  for (int attempt = 1; attempt <= 4; ++attempt) {
    pingLine line = pingAttemptLine(attempt, target, apiPost("/ping", body));
    std::fflush(stdout);
    std::fputs(line.text.c_str(), line.toStderr ? stderr : stdout);
  }
  return 0;
}

int cmdDown(const Args&) { return postAndPrint("/down"); }

int cmdConnect(const Args&) { return postAndPrint("/up"); }

int cmdLogout(const Args&) {
  if (int rc = postAndPrint("/logout"); rc != 0) return rc;
  auto dir = client::StateDir();
  if (!dir) {
    std::fprintf(stderr, "%s", Format("Warning: %v\n", dir.error()).c_str());
    return 0;
  }
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(*dir) / "state.json", ec);
  if (ec) {
    std::fprintf(stderr, "Warning: failed to remove state: %s\n", ec.message().c_str());
    return 0;
  }
  std::printf("Local identity removed.\n");
  return 0;
}

}  // namespace tavrin::cli
