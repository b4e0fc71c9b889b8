// The report of every route the node knows: the mesh range, accepted, offered and
// advertised routes, each with the adapter, whether traffic flows and a short state.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "client/route_table.h"
#include "client/routes_plan.h"

namespace tavrin::client {

struct RouteInfo {
  std::string Prefix;
  std::string Via;
  bool Active = false;
  std::string Kind;    // "mesh", "accepted", "offered" or "advertised"
  std::string Peer;    // empty for mesh and advertised rows
  std::string PeerIP;
  std::string State;
  bool operator==(const RouteInfo&) const = default;
};

// The daemon's route lists, copied under its lock.
struct RouteReportInput {
  bool connected = false;
  std::string iface;  // the running engine's adapter, else the configured name
  std::vector<std::string> selfAdvertised;
  std::vector<std::string> selfApproved;
  std::vector<acceptedRoute> accepted;
  std::vector<offeredRoute> offered;
  bool forwarding = false;  // routerIface is set
};

// Rows in the order mesh, accepted, offered, advertised. Reads the table under its own lock,
// so the caller must not hold the daemon's.
std::vector<RouteInfo> routeReport(const RouteReportInput& in, const routeTable& table);

// {"prefix","via","active","kind","peer","peer_ip","state"}, the peer keys left out when empty.
json::Value ToJSON(const RouteInfo& row);

}  // namespace tavrin::client
