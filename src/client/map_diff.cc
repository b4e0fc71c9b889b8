/*
 * MapDiff::Next walks the map's peers by node key, deriving a peer only when its serialized entry
 * plus routes differs from the stored one. It stamps each entry with the current round, and
 * entries left with an older round are erased as removed. A key listed twice forces a whole map
 * now and untrusts the next one.
 */
#include "client/map_diff.h"

namespace tavrin::client {

MapChanges MapDiff::Next(const v1::NetmapResponse& map, const std::map<std::string, std::vector<std::string>>& routes,
                         const Derive& derive, bool wholeMap) {
  static const std::vector<std::string> kNoRoutes;
  MapChanges out;
  out.full = wholeMap || !trusted_;
  out.peers.reserve(map.peers_size());
  ++round_;
  bool twice = false;
  for (const v1::Node& node : map.peers()) {
    if (node.node_key().empty()) continue;
    const auto routed = routes.find(node.node_key());
    const auto& via = routed == routes.end() ? kNoRoutes : routed->second;
    // Built in place: an unchanged peer costs no allocation.
    source_.clear();
    node.AppendToString(&source_);
    for (const std::string& r : via) source_.append("\n").append(r);
    auto [slot, fresh] = last_.try_emplace(node.node_key());
    entry& e = slot->second;
    if (e.round == round_) twice = true;
    e.round = round_;
    const MapPeerPtr old = e.peer;
    if (!old || old->source != source_) e.peer = std::make_shared<const MapPeer>(derive(node, via, source_));
    const MapPeerPtr& now = e.peer;
    if (now->usable) out.peers.push_back(now);
    if (now == old) continue;
    if (now->usable) out.changed.push_back(now);
    // Usable to usable lands in changed and replaced, usable to unusable in removed, and unusable
    // to usable only in changed.
    if (old && old->usable) (now->usable ? out.replaced : out.removed).push_back(old);
  }
  for (auto it = last_.begin(); it != last_.end();) {
    if (it->second.round == round_) {
      ++it;
      continue;
    }
    if (it->second.peer->usable) out.removed.push_back(it->second.peer);
    it = last_.erase(it);
  }
  // Which of two entries with one key each layer keeps depends on the layer.
  if (twice) out.full = true;
  trusted_ = !twice;
  return out;
}

}  // namespace tavrin::client
