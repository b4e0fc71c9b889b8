// A server sharing its storage with others: their commits, and its own in the order the
// storage has them, applied to the mesh held here.
#include "base/log.h"
#include "policy_json.h"
#include "store.h"

namespace tavrin::devcontrol {

Store::~Store() {
  if (storage_) storage_->Follow(nullptr);
}

bool Store::DiffersLocked(const Change& c) const {
  switch (c.kind) {
    case Change::Kind::kPutNode: {
      auto it = nodes_.find(c.node.id);
      if (it == nodes_.end()) return true;
      // When a node was last seen is kept here between commits; it does not change a map.
      NodeRecord held = it->second;
      held.last_seen = c.node.last_seen;
      return NodeToJSON(held) != NodeToJSON(c.node);
    }
    case Change::Kind::kDeleteNode: return nodes_.contains(c.node.id);
    case Change::Kind::kSetPolicy: return PolicyToJSON(policy_) != PolicyToJSON(c.policy);
    case Change::Kind::kPutAuthKey: {
      auto it = auth_keys_.find(c.auth_key.id);
      return it == auth_keys_.end() || AuthKeyToJSON(it->second) != AuthKeyToJSON(c.auth_key);
    }
  }
  return true;
}

void Store::ApplyCommitted(const Storage::ReadChanges& read) {
  MutexLock lock(mu_);
  // Read under the lock: no commit of this server's lands between the read and its applying.
  auto changes = read();
  if (!changes) {
    log::Printf("[devcontrol] cannot read the changes other servers committed: %v", changes.error());
    return;
  }
  bool differs = false;
  for (const auto& c : *changes) {
    if (!DiffersLocked(c)) continue;
    differs = true;
    const auto seen = c.kind == Change::Kind::kPutNode && nodes_.contains(c.node.id)
                          ? std::optional(nodes_[c.node.id].last_seen) : std::nullopt;
    ApplyLocked(c);
    if (seen && *seen > nodes_[c.node.id].last_seen) nodes_[c.node.id].last_seen = *seen;
  }
  if (!differs) return;
  ++version_;
  maps_.reset();
  changed_.notify_all();
}

}  // namespace tavrin::devcontrol
