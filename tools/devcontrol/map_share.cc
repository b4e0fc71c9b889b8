/*
 * Builds each node's network map once per store version as reusable pieces. Build serializes every
 * node's own record, joins the peer entries of approved, unexpired nodes into one shared string
 * while noting each node's byte range, and serializes the DNS and policy tail. For pairs a node's
 * record with the shared pieces and its range, and NodeMap::Bytes joins them, leaving that range
 * out.
 */
#include "map_share.h"

#include <google/protobuf/util/time_util.h>

namespace tavrin::devcontrol {
namespace {

// Keeps the previous piece when the new one has the same bytes, so that streams can tell an
// unchanged map by identity.
std::shared_ptr<const std::string> Reuse(std::string bytes, const std::shared_ptr<const std::string>& previous) {
  if (previous && *previous == bytes) return previous;
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace

v1::Node NodeProto(const NodeRecord& n) {
  v1::Node p;
  p.set_id(n.id);
  p.set_stable_id(n.id);
  p.set_name(n.hostname);
  p.set_node_key(n.node_key);
  p.set_ipv4_address(n.ipv4);
  for (const auto& e : n.endpoints) p.add_endpoints(e);
  p.set_hostname(n.hostname);
  p.set_approved(n.approved);
  *p.mutable_last_seen() = google::protobuf::util::TimeUtil::TimeTToTimestamp(Clock::to_time_t(n.last_seen));
  p.add_allowed_ips(n.ipv4 + "/32");
  for (const auto& r : n.approved_routes) p.add_allowed_ips(r);
  for (const auto& r : n.advertised_routes) p.add_advertised_routes(r);
  for (const auto& r : n.approved_routes) p.add_approved_routes(r);
  return p;
}

std::shared_ptr<const MapShare> MapShare::Build(uint64_t version, const std::map<std::string, NodeRecord>& nodes,
                                                const Policy& policy, const MapShare* previous) {
  auto share = std::make_shared<MapShare>();
  share->version_ = version;
  share->own_.reserve(nodes.size());
  std::string peers;
  for (const auto& [id, n] : nodes) {
    v1::NetmapResponse as_self;
    *as_self.mutable_self() = NodeProto(n);
    Own& own = share->own_[id];
    own.self = as_self.SerializeAsString();
    own.begin = own.end = peers.size();
    // An unapproved or key-expired node keeps begin equal to end, so its map skips nothing and no
    // map lists it as a peer.
    if (!n.approved || n.key_expired) continue;
    v1::NetmapResponse as_peer;
    as_peer.add_peers()->Swap(as_self.mutable_self());
    peers += as_peer.SerializeAsString();
    own.end = peers.size();
  }
  v1::NetmapResponse tail;
  tail.mutable_dns_config()->set_magic_dns_enabled(true);
  tail.mutable_dns_config()->set_base_domain("mesh.internal");
  for (const auto& r : policy.rules) *tail.add_filter_rules() = r;
  tail.set_policy_enforced(policy.enforced);
  share->peers_ = Reuse(std::move(peers), previous ? previous->peers_ : nullptr);
  share->tail_ = Reuse(tail.SerializeAsString(), previous ? previous->tail_ : nullptr);
  return share;
}

std::optional<NodeMap> MapShare::For(const std::string& id) const {
  auto it = own_.find(id);
  if (it == own_.end()) return std::nullopt;
  return NodeMap{it->second.self, peers_, it->second.begin, it->second.end, tail_};
}

std::string NodeMap::Bytes() const {
  std::string out = self;
  // With 300 peer bytes and a skip range of 100 to 160, this appends bytes 0 to 99, and the next
  // line appends 160 to 299.
  out.append(*peers, 0, skip_begin);
  out.append(*peers, skip_end);
  out += *tail;
  return out;
}

}  // namespace tavrin::devcontrol
