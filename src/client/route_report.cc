/*
 * Builds the report rows from a snapshot of the daemon's lists and from the route table. The mesh
 * row comes first. Accepted routes follow, marked installed, failed or pending according to the
 * table. Offered routes come next with their reasons, and the node's own advertised routes come
 * last, marked by approval and forwarding.
 */
#include "client/route_report.h"

#include <algorithm>
#include <set>

#include "routes/routes.h"

namespace tavrin::client {

std::vector<RouteInfo> routeReport(const RouteReportInput& in, const routeTable& table) {
  const char* liveState = in.connected ? "installed" : "inactive";
  std::vector<RouteInfo> rows;
  rows.push_back({netip::MeshRange().String(), in.iface, in.connected, "mesh", "", "", liveState});

  std::set<netip::Prefix> installed;
  // One call to Installed takes the table lock once, and the set turns each row's check below into
  // a lookup.
  for (const auto& r : table.Installed()) installed.insert(r.Prefix);

  for (const auto& r : in.accepted) {
    RouteInfo row{r.Prefix.String(), in.iface, false, "accepted", r.PeerName, r.PeerIP, "pending"};
    // An installed route reads "installed" while connected and "inactive" otherwise; a route
    // neither installed nor failed stays "pending".
    if (installed.contains(r.Prefix)) {
      row.Active = in.connected;
      row.State = liveState;
    } else if (std::string failure = table.Failure(r.Prefix); !failure.empty()) {
      row.State = "failed: " + failure;
    }
    rows.push_back(std::move(row));
  }

  for (const auto& r : in.offered) {
    rows.push_back({r.Prefix, in.iface, false, "offered", r.PeerName, r.PeerIP, r.Reason});
  }

  for (const auto& prefix : in.selfAdvertised) {
    RouteInfo row{prefix, in.iface, false, "advertised", "", "", "pending approval"};
    if (std::find(in.selfApproved.begin(), in.selfApproved.end(), prefix) != in.selfApproved.end()) {
      // An approved route carries traffic only when forwarding was set up and the node is
      // connected.
      row.Active = in.forwarding && in.connected;
      row.State = in.forwarding ? "approved" : "approved, forwarding not enabled";
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

json::Value ToJSON(const RouteInfo& row) {
  json::Value v = json::Value::Object();
  v.Set("prefix", row.Prefix).Set("via", row.Via).Set("active", row.Active).Set("kind", row.Kind);
  // Mesh and advertised rows carry empty peer fields, so these keys never appear on them.
  if (!row.Peer.empty()) v.Set("peer", row.Peer);
  if (!row.PeerIP.empty()) v.Set("peer_ip", row.PeerIP);
  v.Set("state", row.State);
  return v;
}

}  // namespace tavrin::client
