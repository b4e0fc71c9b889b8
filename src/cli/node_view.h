// What `tavrin node` reads from the administration API and prints: the node rows, the routes
// summary and table, and the grammar of `node routes`.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/admin_request.h"
#include "cli/commands.h"

namespace tavrin::cli {

// A route list as the API sent it; nullopt for a missing or null one, which JSON output
// writes back as null.
using routeList = std::optional<std::vector<std::string>>;

struct nodeRow {
  std::string ID;
  std::string Hostname;
  std::string IPAddress;
  bool Approved = false;
  routeList AdvertisedRoutes;
  routeList ApprovedRoutes;
};

// The node list; fails on anything but a list (null reads as empty) of node objects.
Result<std::vector<nodeRow>> decodeNodes(const std::string& body);
// The route lists of a route-change reply; other keys are ignored.
Status decodeRouteChange(const std::string& body, nodeRow& into);

// A dotted-decimal IPv4 or an IPv6 address without a zone.
bool looksLikeIP(const std::string& s);
// "-" without advertised routes, else the approved ones (or "(none approved)") and
// " +N pending" when fewer are approved than advertised.
std::string routesSummary(const nodeRow& n);
// The `node ls` table, header included.
std::string formatNodeList(const std::vector<nodeRow>& nodes);
// What `printNodeRoutes` writes: one JSON line, the "advertises no routes" line or the table.
std::string formatNodeRoutes(bool asJSON, const nodeRow& n);

struct nodeRoutesFlags {
  adminFlags admin;
  std::string approve;
  std::string reject;
  bool json = false;
};

// What `node routes` was asked: an empty verb lists, else routes are approved or rejected.
struct nodeRoutesArgs {
  std::string target;
  std::string verb;
  std::string routes;
};

// The options of `node routes` (the administration options and its own), writing into f.
void defineNodeRoutesFlags(FlagSet& fs, nodeRoutesFlags& f);

// The arguments of `node routes` into f and the result; the flag parser writes its own
// messages to out.
Result<nodeRoutesArgs> parseNodeRoutesArgs(const Args& args, nodeRoutesFlags& f, std::ostream& out);
// "/api/v1/nodes/<escaped id>/routes/<verb>" with the mesh query.
std::string nodeRoutesPath(const adminFlags& f, const std::string& id, const std::string& verb);

}  // namespace tavrin::cli
