#include "store.h"

#include <google/protobuf/util/time_util.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/status.h"
#include "client/files.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "magicsock/peer_table.h"
#include "policy_json.h"

namespace tavrin::devcontrol {
namespace {

const netip::Prefix kMeshRange = netip::Prefix::Parse("100.64.0.0/10").value();

std::string HashHex(std::string_view text) { return HexEncode(crypto::SHA256(crypto::AsBytes(text))); }

std::string ShortKey(const std::string& key) { return key.substr(0, 8); }

bool KeyAccepted(const std::vector<std::string>& keys, const std::string& offered) {
  bool ok = false;
  for (const auto& k : keys) ok |= crypto::ConstantTimeEqual(crypto::AsBytes(k), crypto::AsBytes(offered));
  return ok && !offered.empty();
}

v1::Node ToProto(const NodeRecord& n) {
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

}  // namespace

std::string NodeIdOf(std::string_view node_key) { return "n" + HashHex(node_key).substr(0, 12); }

Store::Store(Options options) : options_(std::move(options)) {}

Status Store::Load() {
  if (options_.state_file.empty()) return {};
  auto text = client::ReadFileIfExists(options_.state_file);
  if (!text) return Fail(text.error());
  if (!*text) return {};
  auto j = nlohmann::json::parse(**text, nullptr, false);
  if (j.is_discarded()) return Fail(Format("%s: not valid JSON", options_.state_file));
  if (!j.is_object()) return Fail(Format("%s: not a JSON object", options_.state_file));
  MutexLock lock(mu_);
  for (const auto& jn : j.value("nodes", nlohmann::json::array())) {
    auto n = NodeFromJSON(jn);
    if (!n) return Fail(Errorf("%s: %w", options_.state_file, n.error()));
    nodes_[n->id] = std::move(*n);
  }
  auto policy = PolicyFromJSON(j.value("policy", nlohmann::json::object()));
  if (!policy) return Fail(Errorf("%s: %w", options_.state_file, policy.error()));
  policy_ = std::move(*policy);
  return {};
}

Status Store::SaveLocked() const {
  if (options_.state_file.empty()) return {};
  nlohmann::json nodes = nlohmann::json::array();
  for (const auto& [id, n] : nodes_) nodes.push_back(NodeToJSON(n));
  nlohmann::json j = {{"nodes", nodes}, {"policy", PolicyToJSON(policy_)}};
  const std::string text = j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return client::WriteFileAtomic(options_.state_file, text, 0600);
}

void Store::ChangedLocked() {
  ++version_;
  if (auto saved = SaveLocked(); !saved) log::Printf("[devcontrol] failed to save state: %v", saved.error());
  changed_.notify_all();
}

std::string Store::NextAddressLocked() const {
  uint32_t base = kMeshRange.addr().V4Uint();
  uint32_t size = 1u << (32 - kMeshRange.bits());
  for (uint32_t i = 1; i + 1 < size; ++i) {
    std::string ip = netip::Addr::FromV4Uint(base + i).String();
    bool used = std::any_of(nodes_.begin(), nodes_.end(), [&](const auto& kv) { return kv.second.ipv4 == ip; });
    if (!used) return ip;
  }
  return "";
}

Result<Registration> Store::Register(const v1::RegisterNodeRequest& req) {
  MutexLock lock(mu_);
  if (!KeyAccepted(options_.auth_keys, req.auth_key())) {
    log::Printf("[devcontrol] refused registration of %q: invalid pre-auth key", req.hostname());
    return Fail(StatusError(StatusCode::Unauthenticated, "invalid pre-auth key"));
  }
  if (!crypto::ParseBase64Key(req.node_key())) {
    return Fail(StatusError(StatusCode::InvalidArgument, "invalid node key"));
  }
  std::vector<std::string> advertised;
  for (const auto& r : req.advertised_routes()) {
    auto p = netip::Prefix::Parse(r);
    if (!p) return Fail(StatusError(StatusCode::InvalidArgument, Format("invalid advertised route %q", r)));
    advertised.push_back(p->Masked().String());
  }
  std::array<uint8_t, 32> raw;
  if (auto ok = crypto::RandomBytes(raw); !ok) return Fail(StatusError(StatusCode::Internal, "no randomness"));
  std::string token = Base64URLEncode(raw);

  std::string id = NodeIdOf(req.node_key());
  auto [it, created] = nodes_.try_emplace(id);
  NodeRecord& n = it->second;
  if (created) {
    n.id = id;
    n.node_key = req.node_key();
    n.ipv4 = NextAddressLocked();
    n.approved = !options_.manual_approval;
    n.created = Clock::now();
    if (n.ipv4.empty()) {
      nodes_.erase(it);
      return Fail(StatusError(StatusCode::ResourceExhausted, "no free mesh address"));
    }
  }
  n.hostname = req.hostname().empty() ? id : req.hostname();
  n.advertised_routes = advertised;
  std::erase_if(n.approved_routes,
                [&](const std::string& r) { return std::ranges::find(advertised, r) == advertised.end(); });
  n.key_expired = false;
  n.session_hash = HashHex(token);
  n.last_seen = Clock::now();
  log::Printf("[devcontrol] %s node %s (%s, key %s) as %s%s", created ? "registered" : "re-registered", n.id,
              n.hostname, ShortKey(n.node_key), n.ipv4, n.approved ? "" : ", pending approval");
  ChangedLocked();
  return Registration{n, token};
}

Result<NodeRecord> Store::Authenticate(const std::string& token, const std::string& node_id) {
  if (token.empty()) return Fail(StatusError(StatusCode::Unauthenticated, "missing session token"));
  std::string hash = HashHex(token);
  MutexLock lock(mu_);
  for (auto& [id, n] : nodes_) {
    if (n.session_hash.empty() || !crypto::ConstantTimeEqual(crypto::AsBytes(n.session_hash), crypto::AsBytes(hash))) {
      continue;
    }
    if (n.id != node_id) {
      return Fail(StatusError(StatusCode::PermissionDenied, Format("session does not belong to node %q", node_id)));
    }
    if (n.key_expired) return Fail(StatusError(StatusCode::Unauthenticated, "node key expired"));
    if (!n.approved) return Fail(StatusError(StatusCode::PermissionDenied, "pending approval"));
    return n;
  }
  return Fail(StatusError(StatusCode::Unauthenticated, "invalid session token"));
}

Status Store::UpdateEndpoints(const std::string& node_id, const std::vector<std::string>& endpoints) {
  // Every node pings each endpoint of every peer: a report is bounded as the nodes bound it.
  if (endpoints.size() > magicsock::kMaxCandidatesPerPeer) {
    return Fail(StatusError(StatusCode::InvalidArgument, Format("too many endpoints: %d, at most %d allowed",
                                                                endpoints.size(), magicsock::kMaxCandidatesPerPeer)));
  }
  for (const auto& e : endpoints) {
    auto ap = netip::AddrPort::Parse(e);
    if (!ap) return Fail(StatusError(StatusCode::InvalidArgument, Format("invalid endpoint %q", e)));
    if (ap->port == 0) return Fail(StatusError(StatusCode::InvalidArgument, Format("endpoint %q has port 0", e)));
  }
  MutexLock lock(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return Fail(StatusError(StatusCode::NotFound, "unknown node"));
  it->second.last_seen = Clock::now();
  if (it->second.endpoints == endpoints) return {};
  it->second.endpoints = endpoints;
  log::Printf("[devcontrol] node %s (%s) endpoints %v", node_id, it->second.hostname, endpoints);
  ChangedLocked();
  return {};
}

void Store::Touch(const std::string& node_id) {
  MutexLock lock(mu_);
  if (auto it = nodes_.find(node_id); it != nodes_.end()) it->second.last_seen = Clock::now();
}

Result<v1::NetmapResponse> Store::Netmap(const std::string& node_id) const {
  MutexLock lock(mu_);
  auto self = nodes_.find(node_id);
  if (self == nodes_.end()) return Fail(StatusError(StatusCode::NotFound, "unknown node"));
  v1::NetmapResponse map;
  *map.mutable_self() = ToProto(self->second);
  for (const auto& [id, n] : nodes_) {
    if (id == node_id || !n.approved || n.key_expired) continue;
    *map.add_peers() = ToProto(n);
  }
  map.mutable_dns_config()->set_magic_dns_enabled(true);
  map.mutable_dns_config()->set_base_domain("mesh.internal");
  for (const auto& r : policy_.rules) *map.add_filter_rules() = r;
  map.set_policy_enforced(policy_.enforced);
  return map;
}

Status Store::RelayAllowed(const std::string& node_id) const {
  MutexLock lock(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return Fail("relay: unknown node");
  const NodeRecord& n = it->second;
  if (n.session_hash.empty()) return Fail("relay: session revoked");
  if (n.key_expired) return Fail("relay: node key expired");
  if (!n.approved) return Fail("relay: pending approval");
  if (n.relay_access == v1::RELAY_ACCESS_RESTRICTED_BY_POLICY) return Fail("relay: relay access restricted by policy");
  if (n.relay_access == v1::RELAY_ACCESS_UNAVAILABLE) return Fail("relay: relay access unavailable");
  return {};
}

NodeRecord* Store::FindLocked(const std::string& node) {
  for (auto& [id, n] : nodes_) {
    if (node == n.id || node == n.hostname || node == n.node_key || node == n.ipv4) return &n;
  }
  return nullptr;
}

Result<NodeRecord> Store::Modify(const std::string& node, const std::function<Status(NodeRecord&)>& fn) {
  MutexLock lock(mu_);
  NodeRecord* n = FindLocked(node);
  if (!n) return Fail(StatusError(StatusCode::NotFound, Format("no node %q", node)));
  if (auto ok = fn(*n); !ok) return Fail(ok.error());
  NodeRecord copy = *n;
  ChangedLocked();
  return copy;
}

Result<NodeRecord> Store::Approve(const std::string& node) {
  return Modify(node, [](NodeRecord& n) -> Status {
    n.approved = true;
    log::Printf("[devcontrol] approved node %s (%s)", n.id, n.hostname);
    return {};
  });
}

Result<NodeRecord> Store::Expire(const std::string& node) {
  return Modify(node, [](NodeRecord& n) -> Status {
    n.key_expired = true;
    log::Printf("[devcontrol] expired the key of node %s (%s)", n.id, n.hostname);
    return {};
  });
}

Result<NodeRecord> Store::Revoke(const std::string& node) {
  return Modify(node, [](NodeRecord& n) -> Status {
    n.session_hash.clear();
    log::Printf("[devcontrol] revoked the session of node %s (%s)", n.id, n.hostname);
    return {};
  });
}

Result<NodeRecord> Store::Remove(const std::string& node) {
  MutexLock lock(mu_);
  NodeRecord* n = FindLocked(node);
  if (!n) return Fail(StatusError(StatusCode::NotFound, Format("no node %q", node)));
  NodeRecord copy = *n;
  nodes_.erase(copy.id);
  log::Printf("[devcontrol] removed node %s (%s)", copy.id, copy.hostname);
  ChangedLocked();
  return copy;
}

Result<NodeRecord> Store::ApproveRoutes(const std::string& node, const std::vector<std::string>& routes) {
  std::vector<std::string> masked;
  for (const auto& r : routes) {
    auto p = netip::Prefix::Parse(r);
    if (!p) return Fail(StatusError(StatusCode::InvalidArgument, Format("invalid route %q", r)));
    masked.push_back(p->Masked().String());
  }
  return Modify(node, [&](NodeRecord& n) -> Status {
    for (const auto& r : masked) {
      if (std::ranges::find(n.advertised_routes, r) == n.advertised_routes.end()) {
        return Fail(StatusError(StatusCode::FailedPrecondition, Format("node %s does not advertise %s", n.id, r)));
      }
    }
    n.approved_routes = masked;
    log::Printf("[devcontrol] approved routes %v for node %s (%s)", masked, n.id, n.hostname);
    return {};
  });
}

Result<NodeRecord> Store::ChangeRoutes(const std::string& node, const std::vector<std::string>& routes, bool approve) {
  std::vector<std::string> masked;
  for (const auto& r : routes) {
    auto p = netip::Prefix::Parse(r);
    if (!p) return Fail(StatusError(StatusCode::InvalidArgument, Format("invalid route %q", r)));
    masked.push_back(p->Masked().String());
  }
  return Modify(node, [&](NodeRecord& n) -> Status {
    // All or nothing: every route is checked before the first one changes.
    for (const auto& r : masked) {
      if (approve && std::ranges::find(n.advertised_routes, r) == n.advertised_routes.end()) {
        return Fail(StatusError(StatusCode::FailedPrecondition, Format("node %s does not advertise %s", n.id, r)));
      }
    }
    for (const auto& r : masked) {
      bool present = std::ranges::find(n.approved_routes, r) != n.approved_routes.end();
      if (!approve) std::erase(n.approved_routes, r);
      if (approve && !present) n.approved_routes.push_back(r);
    }
    log::Printf("[devcontrol] %s routes %v for node %s (%s)", approve ? "approved" : "withdrew", masked, n.id,
                n.hostname);
    return {};
  });
}

Result<NodeRecord> Store::SetRelayAccess(const std::string& node, v1::RelayAccess access) {
  return Modify(node, [&](NodeRecord& n) -> Status {
    n.relay_access = access;
    log::Printf("[devcontrol] relay access of node %s (%s) is now %s", n.id, n.hostname, v1::RelayAccess_Name(access));
    return {};
  });
}

void Store::SetPolicy(Policy policy) {
  MutexLock lock(mu_);
  policy_ = std::move(policy);
  log::Printf("[devcontrol] access policy: %d rules, enforced=%t", static_cast<int>(policy_.rules.size()),
              policy_.enforced);
  ChangedLocked();
}

void Store::AddAuthKey(const std::string& key) {
  MutexLock lock(mu_);
  options_.auth_keys.push_back(key);
}

std::vector<NodeRecord> Store::Nodes() const {
  MutexLock lock(mu_);
  std::vector<NodeRecord> out;
  for (const auto& [id, n] : nodes_) out.push_back(n);
  return out;
}

uint64_t Store::Version() const {
  MutexLock lock(mu_);
  return version_;
}

bool Store::WaitChange(uint64_t seen, std::chrono::milliseconds timeout) const {
  MutexLock lock(mu_);
  changed_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return version_ != seen || stopped_; });
  return version_ != seen && !stopped_;
}

void Store::Stop() {
  MutexLock lock(mu_);
  stopped_ = true;
  changed_.notify_all();
}

bool Store::stopped() const {
  MutexLock lock(mu_);
  return stopped_;
}

}  // namespace tavrin::devcontrol
