// Where a mesh is kept. Every change the control plane makes is one Commit of a list of
// Changes, all kept or none; the same list is what the servers sharing one database tell each
// other, so that each applies what another committed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "mesh_records.h"

namespace tavrin::devcontrol {

struct Change {
  enum class Kind { kPutNode, kDeleteNode, kSetPolicy, kPutAuthKey };
  Kind kind;
  NodeRecord node;        // kPutNode; kDeleteNode uses node.id
  Policy policy;          // kSetPolicy
  AuthKeyRecord auth_key; // kPutAuthKey
  // kPutAuthKey marking a single-use key used: the commit is refused (16 "invalid pre-auth
  // key") unless the stored key is still unused, so however many servers hold it unused, one
  // registration takes it.
  bool claim = false;

  static Change PutNode(NodeRecord n) { return {Kind::kPutNode, std::move(n), {}, {}}; }
  static Change DeleteNode(std::string id) { return {Kind::kDeleteNode, NodeRecord{.id = std::move(id)}, {}, {}}; }
  static Change SetPolicy(Policy p) { return {Kind::kSetPolicy, {}, std::move(p), {}}; }
  static Change PutAuthKey(AuthKeyRecord k) { return {Kind::kPutAuthKey, {}, {}, std::move(k)}; }
  static Change ClaimAuthKey(AuthKeyRecord k) { return {Kind::kPutAuthKey, {}, {}, std::move(k), true}; }
};

// The refusal of a claim on a key already used.
Error KeyAlreadyUsed();

struct MeshState {
  std::vector<NodeRecord> nodes;
  Policy policy;
  std::vector<AuthKeyRecord> auth_keys;
};

class Storage {
 public:
  virtual ~Storage() = default;
  virtual Result<MeshState> Load() = 0;
  // Durable once it returns success. Two nodes may share neither an id, a node key nor a
  // mesh address: a change that would make them is refused whole.
  virtual Status Commit(const std::vector<Change>& changes) = 0;
  // Commits what make returns, unless a step of this name has already run against this
  // storage; the step is recorded in the same transaction, so it runs at most once.
  virtual Status RunOnce(const std::string& step, const std::function<Result<std::vector<Change>>()>& make) = 0;
  // Whether the storage still answers (for health checks).
  virtual Status Check() = 0;

  // Reads every change committed after the last read (the first read: after Load), in commit
  // order, this server's own included.
  using ReadChanges = std::function<Result<std::vector<Change>>()>;
  // Storage several servers share calls apply, from a thread of its own, whenever changes have
  // been committed; apply calls read while its own commits are held off, so it applies them in
  // the order the storage has them. A null apply stops that thread. Storage only one server
  // uses never calls it.
  virtual void Follow(std::function<void(const ReadChanges& read)> apply) { (void)apply; }
  // The same at once, on the caller's thread, for one that cannot wait for the next notification.
  virtual void CatchUp(const std::function<void(const ReadChanges& read)>& apply) { (void)apply; }
};

// "sqlite:<path>" (created if missing), or a PostgreSQL connection URI "postgres://..." or
// "postgresql://...".
Result<std::unique_ptr<Storage>> OpenStorage(const std::string& url);

}  // namespace tavrin::devcontrol
