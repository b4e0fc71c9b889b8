// `tavrin node`: the mesh's nodes and their subnet routes, administered through the control
// plane's HTTPS administration API rather than the local daemon.
#include <cstdio>
#include <iostream>

#include "base/flags.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "cli/admin_request.h"
#include "cli/commands.h"
#include "cli/node_view.h"

namespace tavrin::cli {
namespace {

// Flushes stdout first so that anything already printed appears before the error text; the exit
// status is 1.
int fail(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  return 1;
}

int failError(const Error& err) { return fail(Format("Error: %v\n", err)); }

// Any 2xx status counts as success; everything else is reported as a server error.
bool ok2xx(int status) { return status >= 200 && status <= 299; }

std::string trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// A failure is the request's own error, "server returned <status>: <trimmed body>", or the decode
// error wrapped as a parse failure.
Result<std::vector<nodeRow>> fetchNodes(const adminFlags& f) {
  auto res = adminRequest(f, "GET", "/api/v1/nodes" + f.meshQuery());
  if (!res) return Fail(res.error());
  if (!ok2xx(res->status)) return Fail(Format("server returned %d: %s", res->status, trimmed(res->body)));
  auto nodes = decodeNodes(res->body);
  if (!nodes) return Fail(Errorf("could not parse node list: %w", nodes.error()));
  return nodes;
}

// A node whose ID equals the target matches first. Otherwise a target that looks like an IP is
// compared only with addresses, and any other target only with hostnames. The first match in list
// order wins.
Result<nodeRow> findNode(const adminFlags& f, const std::string& target) {
  auto nodes = fetchNodes(f);
  if (!nodes) return Fail(nodes.error());
  bool ip = looksLikeIP(target);
  for (const auto& n : *nodes) {
    if (n.ID == target || (ip ? n.IPAddress == target : n.Hostname == target)) return n;
  }
  return Fail(Format("no node matches %q", target));
}

int cmdNodeList(const Args& args) {
  adminFlags f;
  FlagSet fs("node ls");
  registerAdminFlags(fs, f);
  // Exit status 2 is for bad flags, apart from status 1 for failed requests.
  if (!fs.Parse(args)) return 2;
  auto nodes = fetchNodes(f);
  if (!nodes) return failError(nodes.error());
  std::fputs(formatNodeList(*nodes).c_str(), stdout);
  return 0;
}

int cmdNodeRemove(const Args& args) {
  adminFlags f;
  FlagSet fs("node rm");
  registerAdminFlags(fs, f);
  bool& asJSON = fs.Bool("json", false, "Print the result as JSON");
  if (!fs.Parse(args)) return 2;
  // Only the first positional argument is used; any others are ignored.
  std::string target = fs.Args().empty() ? "" : trimmed(fs.Args()[0]);
  if (target.empty()) return fail("Error: give the node IP or ID to remove\n");

  std::string id = target;
  // The DELETE path takes an ID, so an IP is resolved through the full node list. Any other target
  // is sent as the ID without a lookup.
  if (looksLikeIP(target)) {
    auto nodes = fetchNodes(f);
    if (!nodes) return failError(nodes.error());
    id.clear();
    for (const auto& n : *nodes) {
      if (n.IPAddress == target) {
        id = n.ID;
        break;
      }
    }
    if (id.empty()) return fail(Format("Error: no node has IP %s\n", target));
  }
  // The ID is path-escaped so that characters such as "/" stay inside one path segment.
  auto res = adminRequest(f, "DELETE", "/api/v1/nodes/" + pathEscape(id) + f.meshQuery());
  if (!res) return failError(res.error());
  if (!ok2xx(res->status)) return fail(Format("Error: server returned %d: %s\n", res->status, trimmed(res->body)));
  if (asJSON) {
    std::printf("%s\n", trimmed(res->body).c_str());
  } else {
    std::printf("%s", Format("Removed node %s\n", id).c_str());
  }
  return 0;
}

int cmdNodeRoutes(const Args& args) {
  nodeRoutesFlags f;
  auto a = parseNodeRoutesArgs(args, f, std::cerr);
  if (!a) return fail(Format("%v\n", a.error()));
  auto node = findNode(f.admin, a->target);
  if (!node) return failError(node.error());
  // With no verb, the node already found is printed and no second request is made.
  if (a->verb.empty()) {
    std::fputs(formatNodeRoutes(f.json, *node).c_str(), stdout);
    return 0;
  }

  std::vector<std::string> routes;
  // Splits on every comma and keeps empty pieces: "a,,b" gives "a", "", "b", and an empty string
  // gives one empty route.
  for (size_t start = 0;;) {
    size_t comma = a->routes.find(',', start);
    routes.push_back(a->routes.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // The body is {"routes": [...]}, posted to the node's routes path for the verb.
  json::Value body = json::Value::Map();
  body.Set("routes", routes);
  auto res = adminRequest(f.admin, "POST", nodeRoutesPath(f.admin, node->ID, a->verb), json::Encode(body));
  if (!res) return failError(res.error());
  if (!ok2xx(res->status)) return fail(Format("Error: server returned %d: %s\n", res->status, trimmed(res->body)));
  if (f.json) {
    std::printf("%s\n", trimmed(res->body).c_str());
    return 0;
  }
  // The reply replaces both route lists of the node found earlier, which is then printed as the
  // updated table.
  if (auto ok = decodeRouteChange(res->body, *node); !ok) {
    return fail(Format("Error: could not parse the reply: %v\n", ok.error()));
  }
  std::fputs(formatNodeRoutes(false, *node).c_str(), stdout);
  return 0;
}

}  // namespace

// The first argument picks the subcommand, with aliases; the rest are passed to it unparsed.
int cmdNode(const Args& args) {
  if (args.empty()) return fail("Usage: tavrin node <ls|rm> [flags]\n");
  Args rest(args.begin() + 1, args.end());
  const std::string& word = args[0];
  if (word == "ls" || word == "list") return cmdNodeList(rest);
  if (word == "rm" || word == "remove" || word == "delete") return cmdNodeRemove(rest);
  if (word == "routes") return cmdNodeRoutes(rest);
  return fail(Format("Unknown node subcommand: %s\n", word));
}

}  // namespace tavrin::cli
