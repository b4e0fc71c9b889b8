// Network maps as differences from the last one: what each peer of a map becomes in the
// session's layers is derived once and kept while the peer's entry stays the same, so a map
// that differs in a few peers costs those peers, not the whole map.
#pragma once

#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/peer_info.h"
#include "client/session_parts.h"
#include "control/client.h"
#include "engine/config_text.h"

namespace tavrin::client {

// One peer of a map as every layer takes it.
struct MapPeer {
  // The map's entry, serialized, and the routes this node takes through the peer: the same
  // source derives the same peer.
  std::string source;
  bool usable = false;  // false: skipped, nothing of it reaches the layers
  engine::PeerConfig config;
  PeerCandidates socket;
  PeerInfo info;     // LastSeen is the caller's
  std::string line;  // what the user is told of it, with its line feed
};
using MapPeerPtr = std::shared_ptr<const MapPeer>;

struct MapChanges {
  // The layers take the whole map, not the changes: the first map, a map after the layers'
  // state went unknown, or a map listing a node key twice.
  bool full = true;
  std::vector<MapPeerPtr> peers;     // every usable peer, in map order
  std::vector<MapPeerPtr> changed;   // usable peers new or different from the last map's
  std::vector<MapPeerPtr> replaced;  // the last map's usable form of the changed peers
  std::vector<MapPeerPtr> removed;   // usable in the last map, gone or unusable in this one
};

class MapDiff {
 public:
  // Derives the peer of an entry that is new or changed: routes are the ones this node takes
  // through it, source goes into the result as it is.
  using Derive =
      std::function<MapPeer(const v1::Node& node, const std::vector<std::string>& routes, const std::string& source)>;

  // The map against the last one (routes: node key -> the routes this node takes through that
  // peer). Entries without a node key are not peers. wholeMap asks for the whole map.
  MapChanges Next(const v1::NetmapResponse& map, const std::map<std::string, std::vector<std::string>>& routes,
                  const Derive& derive, bool wholeMap);
  // The layers may not hold the last map (a layer refused it): the next one goes whole.
  void Forget() { trusted_ = false; }

 private:
  struct entry {
    MapPeerPtr peer;
    uint64_t round = 0;  // the last map listing it
  };
  std::unordered_map<std::string, entry> last_;
  uint64_t round_ = 0;
  bool trusted_ = false;
  std::string source_;  // one entry's source, kept for its capacity
};

}  // namespace tavrin::client
