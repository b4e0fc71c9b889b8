// The development control plane's mesh: nodes, sessions, approvals, routes and the access
// policy, with a change counter that wakes every open network-map stream.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "tavrin/v1/control.pb.h"

namespace tavrin::devcontrol {

namespace v1 = ::tavrin::v1;
using Clock = std::chrono::system_clock;

struct NodeRecord {
  std::string id;  // "n" and 12 hex digits of the node key's SHA-256: stable per key
  std::string node_key;
  std::string hostname;
  std::string ipv4;
  bool approved = false;
  bool key_expired = false;
  std::vector<std::string> advertised_routes;
  std::vector<std::string> approved_routes;
  std::vector<std::string> endpoints;
  std::string session_hash;  // hex SHA-256 of the current session token; empty: none
  v1::RelayAccess relay_access = v1::RELAY_ACCESS_ENABLED;
  Clock::time_point created;
  Clock::time_point last_seen;
};

// A node's id: "n" and 12 hex digits of its node key text's SHA-256, stable per key.
std::string NodeIdOf(std::string_view node_key);

struct Policy {
  bool enforced = false;
  std::vector<v1::FilterRule> rules;
};

struct Registration {
  NodeRecord node;
  std::string session_token;
};

class Store {
 public:
  struct Options {
    std::vector<std::string> auth_keys;  // accepted pre-auth keys
    bool manual_approval = false;        // new nodes wait for an administrator
    std::string state_file;              // where the mesh is saved; empty: memory only
  };
  explicit Store(Options options);

  // Loads the saved mesh, if there is one.
  Status Load();

  // Status errors (base/status.h) carry the code a node sees.
  Result<Registration> Register(const v1::RegisterNodeRequest& req);
  // The node owning token; node_id must be its id. Refuses expired keys (16 "node key
  // expired"), revoked or unknown sessions (16) and unapproved nodes (7 "pending approval").
  Result<NodeRecord> Authenticate(const std::string& token, const std::string& node_id);
  Status UpdateEndpoints(const std::string& node_id, const std::vector<std::string>& endpoints);
  void Touch(const std::string& node_id);

  Result<v1::NetmapResponse> Netmap(const std::string& node_id) const;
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
  void SetPolicy(Policy policy);
  void AddAuthKey(const std::string& key);
  std::vector<NodeRecord> Nodes() const;

  // The change counter; WaitChange returns true once it differs from seen, false after
  // timeout or once Stop was called.
  uint64_t Version() const;
  bool WaitChange(uint64_t seen, std::chrono::milliseconds timeout) const;
  void Stop();
  bool stopped() const;

 private:
  NodeRecord* FindLocked(const std::string& node) REQUIRES(mu_);
  // Bumps the version, saves, wakes streams.
  void ChangedLocked() REQUIRES(mu_);
  Status SaveLocked() const REQUIRES(mu_);
  std::string NextAddressLocked() const REQUIRES(mu_);
  // Applies fn to the selected node under the lock and records the change.
  Result<NodeRecord> Modify(const std::string& node, const std::function<Status(NodeRecord&)>& fn);

  Options options_;
  mutable Mutex mu_;
  mutable std::condition_variable_any changed_;
  std::map<std::string, NodeRecord> nodes_ GUARDED_BY(mu_);  // by id
  Policy policy_ GUARDED_BY(mu_);
  uint64_t version_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
};

}  // namespace tavrin::devcontrol
