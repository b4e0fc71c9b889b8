/*
 * Holds the mesh in memory under one mutex. Every change except last_seen goes through
 * CommitLocked, which commits to the optional storage, applies the changes, bumps version_, drops
 * the cached maps and wakes WaitChange. Node-facing calls register nodes, authenticate session
 * tokens by their hash and record endpoints. Administrative calls find a node by any of its names
 * and edit a copy of it through Modify. session_owner_, used_addresses_ and free_from_ are indexes
 * that IndexLocked and UnindexLocked keep in step with nodes_ on every apply.
 */
#include "store.h"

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

// Mesh addresses come from this prefix; NextAddressLocked skips the prefix's first and last
// address.
const netip::Prefix kMeshRange = netip::Prefix::Parse("100.64.0.0/10").value();

// Hex of SHA-256, used for node ids and for the session hashes kept in place of tokens.
std::string HashHex(std::string_view text) { return HexEncode(crypto::SHA256(crypto::AsBytes(text))); }

std::string ShortKey(const std::string& key) { return key.substr(0, 8); }

// Randomness failure becomes Internal; the bytes are returned Base64URL encoded.
Result<std::string> RandomText(size_t bytes) {
  std::vector<uint8_t> raw(bytes);
  if (auto ok = crypto::RandomBytes(raw); !ok) return Fail(StatusError(StatusCode::Internal, "no randomness"));
  return Base64URLEncode(raw);
}

}  // namespace

// The result is "n" followed by the first 12 hex digits of the node key's hash, 13 characters in
// all. The same node key therefore always yields the same id, which is how re-registration finds
// the existing record.
std::string NodeIdOf(std::string_view node_key) { return "n" + HashHex(node_key).substr(0, 12); }

// Flag keys are held only as hashes. A key that cannot be hashed is logged and dropped, so it is
// never accepted.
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
  for (auto& n : state->nodes) {
    IndexLocked(n);
    nodes_[n.id] = std::move(n);
  }
  for (auto& k : state->auth_keys) auth_keys_[k.id] = std::move(k);
  policy_ = std::move(state->policy);
  // Following starts only once the loaded mesh is in place; per Storage, the first read returns
  // what was committed after Load.
  storage_->Follow([this](const Storage::ReadChanges& read) { ApplyCommitted(read); });
  return {};
}

Status Store::CommitLocked(const std::vector<Change>& changes) {
  if (storage_) {
    if (auto ok = storage_->Commit(changes); !ok) {
      // Unauthenticated means the storage refused a claim on a single-use key; it is passed
      // through so Register can report it. Every other failure becomes Unavailable, and nothing is
      // applied.
      if (CodeOf(ok.error()) == StatusCode::Unauthenticated) return ok;  // a claim lost to another server
      log::Printf("[devcontrol] could not save a change, refused it: %v", ok.error());
      return Fail(StatusError(StatusCode::Unavailable, "the change could not be saved"));
    }
  }
  // Changes are applied only after the commit succeeds. This server's own changes may come back
  // through Follow, and ApplyCommitted skips the ones DiffersLocked finds already held.
  for (const auto& c : changes) ApplyLocked(c);
  ++version_;
  maps_.reset();
  changed_.notify_all();
  return {};
}

void Store::ApplyLocked(const Change& c) {
  switch (c.kind) {
    case Change::Kind::kPutNode: {
      // An existing node is unindexed before it is overwritten, which removes its old session hash
      // and address from the indexes. For example, after a re-registration with a new token, the
      // old token no longer finds an owner.
      auto [it, created] = nodes_.try_emplace(c.node.id);
      if (!created) UnindexLocked(it->second);
      it->second = c.node;
      IndexLocked(it->second);
      break;
    }
    case Change::Kind::kDeleteNode:
      if (auto it = nodes_.find(c.node.id); it != nodes_.end()) {
        UnindexLocked(it->second);
        nodes_.erase(it);
      }
      break;
    case Change::Kind::kSetPolicy: policy_ = c.policy; break;
    // Keys are replaced by id, so a claim overwrites the unused record with the used one.
    case Change::Kind::kPutAuthKey: auth_keys_[c.auth_key.id] = c.auth_key; break;
  }
}

Result<std::optional<AuthKeyRecord>> Store::AcceptKeyLocked(const std::string& offered) const {
  // Flag keys are tried first and yield an empty optional, which Register reads as nothing to
  // claim.
  for (const auto& hash : flag_key_hashes_) {
    if (SecretMatches(hash, offered)) return std::optional<AuthKeyRecord>();
  }
  const auto now = Clock::now();
  for (const auto& [id, k] : auth_keys_) {
    if (!SecretMatches(k.hash, offered)) continue;
    // The first stored key whose hash matches decides the outcome. If it is a used single-use key,
    // or its expiry has passed, the search stops with the refusal below instead of trying further
    // keys.
    if (k.used && !k.reusable) break;
    if (k.expires && *k.expires <= now) break;
    return std::optional<AuthKeyRecord>(k);
  }
  return Fail(StatusError(StatusCode::Unauthenticated, "invalid pre-auth key"));
}

void Store::IndexLocked(const NodeRecord& n) {
  // A revoked node has an empty session hash and is not indexed, so no token reaches it. An
  // address that does not parse, such as an empty one, is not marked used.
  if (!n.session_hash.empty()) session_owner_[n.session_hash] = n.id;
  if (auto ip = netip::Addr::Parse(n.ipv4)) used_addresses_.insert(ip->V4Uint());
}

void Store::UnindexLocked(const NodeRecord& n) {
  // The entry is erased only if it still names this node.
  if (auto it = session_owner_.find(n.session_hash); it != session_owner_.end() && it->second == n.id) {
    session_owner_.erase(it);
  }
  if (auto ip = netip::Addr::Parse(n.ipv4); ip && used_addresses_.erase(ip->V4Uint())) {
    // Lowering free_from_ lets the next registration reuse the lowest freed address.
    free_from_ = std::min(free_from_, ip->V4Uint());
  }
}

// The lowest free address of the range.
std::string Store::NextAddressLocked() {
  const uint32_t first = kMeshRange.addr().V4Uint() + 1;
  const uint32_t end = kMeshRange.addr().V4Uint() + (1u << (32 - kMeshRange.bits())) - 1;
  free_from_ = std::max(free_from_, first);
  while (free_from_ < end && used_addresses_.contains(free_from_)) ++free_from_;
  // An empty string means the range is full, and Register refuses the node.
  return free_from_ < end ? netip::Addr::FromV4Uint(free_from_).String() : "";
}

Result<Registration> Store::Register(const v1::RegisterNodeRequest& req) {
  MutexLock lock(mu_);
  // The key is checked first, so a bad key is refused before the rest of the request is looked at.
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
  // The token goes back to the node only; the store keeps its hash as session_hash.
  auto token = RandomText(32);
  if (!token) return Fail(token.error());

  std::string id = NodeIdOf(req.node_key());
  auto existing = nodes_.find(id);
  const bool created = existing == nodes_.end();
  // A known node keeps its id, key, address, approval and creation time; only the fields below are
  // refreshed.
  NodeRecord n = created ? NodeRecord{} : existing->second;
  if (created) {
    n.id = id;
    n.node_key = req.node_key();
    n.ipv4 = NextAddressLocked();
    n.approved = !manual_approval_;
    n.created = Clock::now();
    // This check runs after the fields are set but before anything is committed. An empty host
    // name falls back to the id.
    if (n.ipv4.empty()) return Fail(StatusError(StatusCode::ResourceExhausted, "no free mesh address"));
  }
  n.hostname = req.hostname().empty() ? id : req.hostname();
  n.advertised_routes = advertised;
  // Approvals of routes the node no longer advertises are dropped; routes still advertised keep
  // their approval across re-registration.
  std::erase_if(n.approved_routes,
                [&](const std::string& r) { return std::ranges::find(advertised, r) == advertised.end(); });
  n.key_expired = false;
  n.session_hash = HashHex(*token);
  n.last_seen = Clock::now();
  // The claim first: a key another server has taken refuses the node before anything of it.
  std::vector<Change> changes;
  // Only a stored single-use key is claimed; flag keys give an empty optional, and reusable keys
  // are never marked used.
  if (*key && !(*key)->reusable) {
    (*key)->used = true;
    changes.push_back(Change::ClaimAuthKey(**key));
  }
  changes.push_back(Change::PutNode(n));
  // Unauthenticated here means another server took the key first. The node is not stored, and
  // since nothing was applied its address is not marked used.
  if (auto ok = CommitLocked(changes); !ok) {
    if (CodeOf(ok.error()) == StatusCode::Unauthenticated) {
      log::Printf("[devcontrol] refused registration of %q: invalid pre-auth key", req.hostname());
    }
    return Fail(ok.error());
  }
  log::Printf("[devcontrol] %s node %s (%s, key %s) as %s%s", created ? "registered" : "re-registered", n.id,
              n.hostname, ShortKey(n.node_key), n.ipv4, n.approved ? "" : ", pending approval");
  return Registration{n, *token};
}

Result<NodeRecord> Store::Authenticate(const std::string& token, const std::string& node_id) {
  if (token.empty()) return Fail(StatusError(StatusCode::Unauthenticated, "missing session token"));
  // Looked up by the token's hash: timing tells at most a hash the caller already knows.
  std::string hash = HashHex(token);
  MutexLock lock(mu_);
  auto owner = session_owner_.find(hash);
  if (owner == session_owner_.end() && storage_) {
    // A session that another server sharing the storage has just opened may not have reached
    // this one yet: the node it answered may well come here next, through a load balancer.
    lock.unlock();
    // The lock is released because ApplyCommitted takes mu_ itself. The lookup is repeated
    // afterwards because nodes_ may have changed in the meantime.
    storage_->CatchUp([this](const Storage::ReadChanges& read) { ApplyCommitted(read); });
    lock.lock();
    owner = session_owner_.find(hash);
  }
  if (owner == session_owner_.end()) return Fail(StatusError(StatusCode::Unauthenticated, "invalid session token"));
  const NodeRecord& n = nodes_.at(owner->second);
  if (n.id != node_id) {
    return Fail(StatusError(StatusCode::PermissionDenied, Format("session does not belong to node %q", node_id)));
  }
  // The checks run in order: a token for another node gives PermissionDenied, an expired key gives
  // Unauthenticated, and approval is checked last.
  if (n.key_expired) return Fail(StatusError(StatusCode::Unauthenticated, "node key expired"));
  if (!n.approved) return Fail(StatusError(StatusCode::PermissionDenied, "pending approval"));
  return n;
}

Status Store::UpdateEndpoints(const std::string& node_id, const std::vector<std::string>& endpoints) {
  // Every node pings each endpoint of every peer: a report is bounded as the nodes bound it.
  if (endpoints.size() > magicsock::kMaxCandidatesPerPeer) {
    return Fail(StatusError(StatusCode::InvalidArgument, Format("too many endpoints: %d, at most %d allowed",
                                                                endpoints.size(), magicsock::kMaxCandidatesPerPeer)));
  }
  // Every endpoint is validated before the lock is taken, and one bad entry refuses the whole
  // report.
  for (const auto& e : endpoints) {
    auto ap = netip::AddrPort::Parse(e);
    if (!ap) return Fail(StatusError(StatusCode::InvalidArgument, Format("invalid endpoint %q", e)));
    if (ap->port == 0) return Fail(StatusError(StatusCode::InvalidArgument, Format("endpoint %q has port 0", e)));
  }
  MutexLock lock(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return Fail(StatusError(StatusCode::NotFound, "unknown node"));
  // last_seen moves only in memory, without a commit or a version bump. Resetting the maps lets
  // the next Maps call rebuild them with the new time.
  it->second.last_seen = Clock::now();
  maps_.reset();
  // Unchanged endpoints commit nothing and wake no stream.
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
  maps_.reset();
}

std::shared_ptr<const MapShare> Store::Maps() const {
  MutexLock lock(mu_);
  if (!maps_) {
    // The previous maps are passed in so unchanged pieces can be reused; maps_ stays cached until
    // something resets it.
    maps_ = MapShare::Build(version_, nodes_, policy_, last_maps_.get());
    last_maps_ = maps_;
  }
  return maps_;
}

Result<v1::NetmapResponse> Store::Netmap(const std::string& node_id) const {
  // Maps takes the lock itself, so this method holds none.
  auto own = Maps()->For(node_id);
  if (!own) return Fail(StatusError(StatusCode::NotFound, "unknown node"));
  v1::NetmapResponse map;
  // Each node's map is kept as encoded bytes and parsed back into a response on every call.
  if (!map.ParseFromString(own->Bytes())) return Fail(StatusError(StatusCode::Internal, "unreadable network map"));
  return map;
}

Result<v1::Node> Store::NodeView(const std::string& node_id) const {
  MutexLock lock(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return Fail(StatusError(StatusCode::NotFound, "unknown node"));
  return NodeProto(it->second);
}

Status Store::RelayAllowed(const std::string& node_id) const {
  MutexLock lock(mu_);
  auto it = nodes_.find(node_id);
  if (it == nodes_.end()) return Fail("relay: unknown node");
  const NodeRecord& n = it->second;
  // Checks run in this order, and the first that fails is the reason returned.
  if (n.session_hash.empty()) return Fail("relay: session revoked");
  if (n.key_expired) return Fail("relay: node key expired");
  if (!n.approved) return Fail("relay: pending approval");
  if (n.relay_access == v1::RELAY_ACCESS_RESTRICTED_BY_POLICY) return Fail("relay: relay access restricted by policy");
  if (n.relay_access == v1::RELAY_ACCESS_UNAVAILABLE) return Fail("relay: relay access unavailable");
  return {};
}

NodeRecord* Store::FindLocked(const std::string& node) {
  // A linear scan in id order, where the first node matching id, host name, node key or address
  // wins. If two nodes share a host name, the one with the lower id is found.
  for (auto& [id, n] : nodes_) {
    if (node == n.id || node == n.hostname || node == n.node_key || node == n.ipv4) return &n;
  }
  return nullptr;
}

Result<NodeRecord> Store::Modify(const std::string& node, const std::function<Status(NodeRecord&)>& fn) {
  MutexLock lock(mu_);
  NodeRecord* n = FindLocked(node);
  if (!n) return Fail(StatusError(StatusCode::NotFound, Format("no node %q", node)));
  // fn edits a copy, so a refusal from fn leaves the held node untouched. The held node changes
  // only when the commit applies.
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
  // Applying the delete runs UnindexLocked, which frees the node's address for reuse.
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
    // The approved list is replaced as a whole, so routes not listed lose their approval.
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
      // Withdrawing skips this check; a route that is not approved is simply not found.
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
  // The id is drawn at random before the lock is taken; the key itself is held only as a hash.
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
  // The predicate guards against spurious wakeups and also ends the wait on Stop.
  changed_.wait_for(lock, timeout, [&]() REQUIRES(mu_) { return version_ != seen || stopped_; });
  // After Stop this returns false even if the version moved.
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
