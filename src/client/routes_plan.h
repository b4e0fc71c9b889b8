// Turning the peers' approved subnet routes into the routes this node uses, one owner per
// prefix, and the rest into offered routes with the reason they are not used.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/netip.h"

namespace tavrin::client {

// A route this node uses.
struct acceptedRoute {
  netip::Prefix Prefix;  // canonical
  std::string PeerKey;   // node key of the peer that carries it
  std::string PeerName;
  std::string PeerIP;
  bool operator==(const acceptedRoute&) const = default;
};

// A route approved for a peer that this node does not use.
struct offeredRoute {
  std::string Prefix;  // as the network map gave it
  std::string PeerName;
  std::string PeerIP;
  std::string Reason;
  bool operator==(const offeredRoute&) const = default;
};

// What planning needs of one peer of the network map; filled from the control protocol's Node.
struct RoutePeer {
  std::string NodeKey;
  std::string Name;
  std::string IPv4;  // mesh address, empty when the peer has none
  std::vector<std::string> ApprovedRoutes;
};

struct RoutePlan {
  // Node key -> canonical texts of the routes this node sends through that peer.
  std::map<std::string, std::vector<std::string>> perPeer;
  std::vector<acceptedRoute> accepted;
  std::vector<offeredRoute> offered;
};

// Peers in network-map order: the first peer listed keeps a prefix approved for several.
RoutePlan planRoutes(const std::vector<RoutePeer>& peers, bool acceptRoutes);

}  // namespace tavrin::client
