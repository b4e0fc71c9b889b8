/*
 * Walks the peers in order and sorts each approved route. A route is accepted when the first peer
 * claims its parsed prefix. Otherwise it becomes an offered row with a reason: routes are not
 * being accepted, the text does not parse, or another peer already owns the prefix. Peers lacking
 * a node key or mesh address yield no rows at all.
 */
#include "client/routes_plan.h"

#include "base/log.h"
#include "routes/routes.h"

namespace tavrin::client {

RoutePlan planRoutes(const std::vector<RoutePeer>& peers, bool acceptRoutes) {
  RoutePlan plan;
  std::map<netip::Prefix, std::string> owner;
  for (const auto& peer : peers) {
    if (peer.NodeKey.empty() || peer.IPv4.empty()) continue;
    for (const auto& route : peer.ApprovedRoutes) {
      if (!acceptRoutes) {
        plan.offered.push_back({route, peer.Name, peer.IPv4, "not accepted: start with --accept-routes"});
        continue;
      }
      auto prefix = routes::ParseOne(route);
      if (!prefix) {
        plan.offered.push_back({route, peer.Name, peer.IPv4, "refused: " + prefix.error().message()});
        continue;
      }
      // Ownership is keyed by the parsed prefix, so the later peer gets an offered row and a log
      // line naming the owner.
      if (auto it = owner.find(*prefix); it != owner.end()) {
        log::Printf("[netmap] route %s is approved for both %s and %s; keeping %s", prefix->String(), it->second,
                    peer.Name, it->second);
        plan.offered.push_back({route, peer.Name, peer.IPv4, "conflict: already routed via " + it->second});
        continue;
      }
      owner.emplace(*prefix, peer.Name);
      // perPeer and accepted are filled together, so both always list the same routes.
      plan.perPeer[peer.NodeKey].push_back(prefix->String());
      plan.accepted.push_back({*prefix, peer.NodeKey, peer.Name, peer.IPv4});
    }
  }
  return plan;
}

}  // namespace tavrin::client
