// The control plane's mesh: nodes, sessions, approvals, routes, pre-auth keys and the access
// policy, with a change counter that wakes every open network-map stream. Every change is
// committed to the storage before it is applied here and answered; one that cannot be
// committed is refused (14) and changes nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "map_share.h"
#include "mesh_records.h"
#include "storage.h"

namespace tavrin::devcontrol {

struct Registration {
  NodeRecord node;
  std::string session_token;
};

class Store {
 public:
  struct Options {
    std::vector<std::string> auth_keys;  // accepted pre-auth keys, reusable, held as hashes only
    bool manual_approval = false;        // new nodes wait for an administrator
    Storage* storage = nullptr;          // where the mesh is kept; null: memory only
  };
  explicit Store(Options options);
  ~Store();

  // Loads the stored mesh, then follows what other servers sharing the storage commit.
  Status Load();

  // Status errors (base/status.h) carry the code a node sees.
  Result<Registration> Register(const v1::RegisterNodeRequest& req);
  // The node owning token; node_id must be its id. Refuses expired keys (16 "node key
  // expired"), revoked or unknown sessions (16) and unapproved nodes (7 "pending approval").
  Result<NodeRecord> Authenticate(const std::string& token, const std::string& node_id);
  Status UpdateEndpoints(const std::string& node_id, const std::vector<std::string>& endpoints);
  void Touch(const std::string& node_id);

  Result<v1::NetmapResponse> Netmap(const std::string& node_id) const;
  // Every node's map at the current version, built once per change.
  std::shared_ptr<const MapShare> Maps() const;
  // The node as it appears in maps (its map's self).
  Result<v1::Node> NodeView(const std::string& node_id) const;
  // Whether the node may use the relay: known, approved, its key unexpired, its session not
  // revoked, and relay access neither restricted nor unavailable; the error says why not.
  Status RelayAllowed(const std::string& node_id) const;

  // Administration; node is an id, host name, node key or mesh address.
  Result<NodeRecord> Approve(const std::string& node);
  Result<NodeRecord> Expire(const std::string& node);
  Result<NodeRecord> Revoke(const std::string& node);
  Result<NodeRecord> Remove(const std::string& node);
  Result<NodeRecord> ApproveRoutes(const std::string& node, const std::vector<std::string>& routes);
  // Adds routes (each one the node advertises) to its approved routes, or withdraws them.
  Result<NodeRecord> ChangeRoutes(const std::string& node, const std::vector<std::string>& routes, bool approve);
  Result<NodeRecord> SetRelayAccess(const std::string& node, v1::RelayAccess access);
  Status SetPolicy(Policy policy);
  // Accepts key from now on, reusable and without expiry.
  Status AddAuthKey(const std::string& key);
  // A new random pre-auth key; only its hash is kept, so this is the one time it is seen.
  Result<std::string> CreateAuthKey(bool reusable, std::optional<Clock::time_point> expires);
  std::vector<NodeRecord> Nodes() const;
  size_t NodeCount() const;
  // Whether the storage still answers; memory always does.
  Status CheckStorage() const;

  // The change counter; WaitChange returns true once it differs from seen, false after
  // timeout or once Stop was called.
  uint64_t Version() const;
  bool WaitChange(uint64_t seen, std::chrono::milliseconds timeout) const;
  void Stop();
  bool stopped() const;

 private:
  NodeRecord* FindLocked(const std::string& node) REQUIRES(mu_);
  // Commits changes, then applies them, bumps the version and wakes streams; on failure
  // nothing changes and the error carries code 14.
  Status CommitLocked(const std::vector<Change>& changes) REQUIRES(mu_);
  void ApplyLocked(const Change& change) REQUIRES(mu_);
  // Brings the mesh to what the shared storage has committed since the last read, waking
  // streams only if that differs from what is held here.
  void ApplyCommitted(const Storage::ReadChanges& read);
  bool DiffersLocked(const Change& change) const REQUIRES(mu_);
  // The stored key offered matches, if it is still good; flag keys give an empty record.
  Result<std::optional<AuthKeyRecord>> AcceptKeyLocked(const std::string& offered) const REQUIRES(mu_);
  Status PutAuthKey(AuthKeyRecord key);
  std::string NextAddressLocked() REQUIRES(mu_);
  // Keeps the session and address indexes in step with nodes_.
  void IndexLocked(const NodeRecord& n) REQUIRES(mu_);
  void UnindexLocked(const NodeRecord& n) REQUIRES(mu_);
  // Applies fn to the selected node under the lock and records the change.
  Result<NodeRecord> Modify(const std::string& node, const std::function<Status(NodeRecord&)>& fn);

  bool manual_approval_;
  Storage* storage_;
  std::vector<std::string> flag_key_hashes_;
  mutable Mutex mu_;
  mutable std::condition_variable_any changed_;
  std::map<std::string, NodeRecord> nodes_ GUARDED_BY(mu_);  // by id
  std::unordered_map<std::string, std::string> session_owner_ GUARDED_BY(mu_);  // session hash -> node id
  std::unordered_set<uint32_t> used_addresses_ GUARDED_BY(mu_);
  uint32_t free_from_ GUARDED_BY(mu_) = 0;  // no address below this one is free
  // The maps at version_, or null until asked for again (a node's last_seen moved).
  mutable std::shared_ptr<const MapShare> maps_ GUARDED_BY(mu_);
  mutable std::shared_ptr<const MapShare> last_maps_ GUARDED_BY(mu_);  // lends unchanged pieces to the next
  Policy policy_ GUARDED_BY(mu_);
  std::map<std::string, AuthKeyRecord> auth_keys_ GUARDED_BY(mu_);  // by id
  uint64_t version_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrin::devcontrol
