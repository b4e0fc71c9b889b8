#include "store.h"

#include <google/protobuf/util/time_util.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "base/status.h"
#include "crypto/hash.h"
#include "crypto/keys.h"
#include "crypto/random.h"
#include "magicsock/peer_table.h"
#include "secret_hash.h"

namespace tavrin::devcontrol {
namespace {

const netip::Prefix kMeshRange = netip::Prefix::Parse("100.64.0.0/10").value();

std::string HashHex(std::string_view text) { return HexEncode(crypto::SHA256(crypto::AsBytes(text))); }

std::string ShortKey(const std::string& key) { return key.substr(0, 8); }

Result<std::string> RandomText(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  if (auto ok = crypto::RandomBytes(raw); !ok) return Fail(StatusError(StatusCode::Internal, "no randomness"));
  return Base64URLEncode(raw);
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

Store::Store(Options options) : manual_approval_(options.manual_approval), storage_(options.storage) {
  for (const auto& key : options.auth_keys) {
    auto hash = HashSecret(key);
    if (hash) flag_key_hashes_.push_back(*hash);
    if (!hash) log::Printf("[devcontrol] cannot keep a pre-auth key: %v", hash.error());
  }
}

Status Store::Load() {
  if (!storage_) return {};
  auto state = storage_->Load();
  if (!state) return Fail(state.error());
  MutexLock lock(mu_);
  for (auto& n : state->nodes) nodes_[n.id] = std::move(n);
  for (auto& k : state->auth_keys) auth_keys_[k.id] = std::move(k);
  policy_ = std::move(state->policy);
  storage_->Follow([this](const Storage::ReadChanges& read) { ApplyCommitted(read); });
  return {};
}

Status Store::CommitLocked(const std::vector<Change>& changes) {
  if (storage_) {
    if (auto ok = storage_->Commit(changes); !ok) {
      log::Printf("[devcontrol] could not save a change, refused it: %v", ok.error());
      return Fail(StatusError(StatusCode::Unavailable, "the change could not be saved"));
    }
  }
  for (const auto& c : changes) ApplyLocked(c);
  ++version_;
  changed_.notify_all();
  return {};
}

void Store::ApplyLocked(const Change& c) {
  switch (c.kind) {
    case Change::Kind::kPutNode: nodes_[c.node.id] = c.node; break;
    case Change::Kind::kDeleteNode: nodes_.erase(c.node.id); break;
    case Change::Kind::kSetPolicy: policy_ = c.policy; break;
    case Change::Kind::kPutAuthKey: auth_keys_[c.auth_key.id] = c.auth_key; break;
  }
}

Result<std::optional<AuthKeyRecord>> Store::AcceptKeyLocked(const std::string& offered) const {
  for (const auto& hash : flag_key_hashes_) {
    if (SecretMatches(hash, offered)) return std::optional<AuthKeyRecord>();
  }
  const auto now = Clock::now();
  for (const auto& [id, k] : auth_keys_) {
    if (!SecretMatches(k.hash, offered)) continue;
    if (k.used && !k.reusable) break;
    if (k.expires && *k.expires <= now) break;
    return std::optional<AuthKeyRecord>(k);
  }
  return Fail(StatusError(StatusCode::Unauthenticated, "invalid pre-auth key"));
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
  auto key = AcceptKeyLocked(req.auth_key());
  if (!key) {
    log::Printf("[devcontrol] refused registration of %q: invalid pre-auth key", req.hostname());
    return Fail(key.error());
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
  auto token = RandomText(32);
  if (!token) return Fail(token.error());

  std::string id = NodeIdOf(req.node_key());
  auto existing = nodes_.find(id);
  const bool created = existing == nodes_.end();
  NodeRecord n = created ? NodeRecord{} : existing->second;
  if (created) {
    n.id = id;
    n.node_key = req.node_key();
    n.ipv4 = NextAddressLocked();
    n.approved = !manual_approval_;
    n.created = Clock::now();
    if (n.ipv4.empty()) return Fail(StatusError(StatusCode::ResourceExhausted, "no free mesh address"));
  }
  n.hostname = req.hostname().empty() ? id : req.hostname();
  n.advertised_routes = advertised;
  std::erase_if(n.approved_routes,
                [&](const std::string& r) { return std::ranges::find(advertised, r) == advertised.end(); });
  n.key_expired = false;
  n.session_hash = HashHex(*token);
  n.last_seen = Clock::now();
  std::vector<Change> changes = {Change::PutNode(n)};
  if (*key && !(*key)->reusable) {
    (*key)->used = true;
    changes.push_back(Change::PutAuthKey(**key));
  }
  if (auto ok = CommitLocked(changes); !ok) return Fail(ok.error());
  log::Printf("[devcontrol] %s node %s (%s, key %s) as %s%s", created ? "registered" : "re-registered", n.id,
              n.hostname, ShortKey(n.node_key), n.ipv4, n.approved ? "" : ", pending approval");
  return Registration{n, *token};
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
  NodeRecord n = it->second;
  n.endpoints = endpoints;
  if (auto ok = CommitLocked({Change::PutNode(n)}); !ok) return ok;
  log::Printf("[devcontrol] node %s (%s) endpoints %v", node_id, n.hostname, endpoints);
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
  NodeRecord copy = *n;
  if (auto ok = fn(copy); !ok) return Fail(ok.error());
  if (auto ok = CommitLocked({Change::PutNode(copy)}); !ok) return Fail(ok.error());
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
  if (auto ok = CommitLocked({Change::DeleteNode(copy.id)}); !ok) return Fail(ok.error());
  log::Printf("[devcontrol] removed node %s (%s)", copy.id, copy.hostname);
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

Status Store::SetPolicy(Policy policy) {
  MutexLock lock(mu_);
  const int rules = static_cast<int>(policy.rules.size());
  const bool enforced = policy.enforced;
  if (auto ok = CommitLocked({Change::SetPolicy(std::move(policy))}); !ok) return ok;
  log::Printf("[devcontrol] access policy: %d rules, enforced=%t", rules, enforced);
  return {};
}

Status Store::PutAuthKey(AuthKeyRecord key) {
  auto id = RandomText(9);
  if (!id) return Fail(id.error());
  key.id = "k" + *id;
  key.created = Clock::now();
  MutexLock lock(mu_);
  return CommitLocked({Change::PutAuthKey(std::move(key))});
}

Status Store::AddAuthKey(const std::string& key) {
  auto hash = HashSecret(key);
  if (!hash) return Fail(StatusError(StatusCode::Internal, hash.error().message()));
  return PutAuthKey({.hash = *hash, .reusable = true});
}

Result<std::string> Store::CreateAuthKey(bool reusable, std::optional<Clock::time_point> expires) {
  auto key = RandomText(24);
  if (!key) return Fail(key.error());
  std::string text = "tvk-" + *key;
  auto hash = HashSecret(text);
  if (!hash) return Fail(StatusError(StatusCode::Internal, hash.error().message()));
  if (auto ok = PutAuthKey({.hash = *hash, .reusable = reusable, .expires = expires}); !ok) return Fail(ok.error());
  log::Printf("[devcontrol] created a %s pre-auth key", reusable ? "reusable" : "single-use");
  return text;
}

Status Store::CheckStorage() const {
  MutexLock lock(mu_);
  if (!storage_) return {};
  if (auto ok = storage_->Check(); !ok) {
    log::Printf("[devcontrol] storage check failed: %v", ok.error());
    return ok;
  }
  return {};
}

size_t Store::NodeCount() const {
  MutexLock lock(mu_);
  return nodes_.size();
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
