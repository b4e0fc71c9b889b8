// Network maps for many nodes without building each from scratch. Most of a node's map is the
// same for every node (the peer list, DNS, the policy); that part is serialized once per change
// and each node's map is its own record, the peer list with its own entry cut out, and the rest,
// as protobuf wire pieces that join into one NetmapResponse (fields in number order, so the
// joined bytes are what serializing the whole message gives).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "mesh_records.h"

namespace tavrin::devcontrol {

// The node as nodes see it, itself or as a peer.
v1::Node NodeProto(const NodeRecord& n);

// One node's map as pieces. Equal maps built from the same share compare equal: the shared
// pieces compare by identity, which a share keeps across changes that leave them alone.
struct NodeMap {
  std::string self;                          // field 1
  std::shared_ptr<const std::string> peers;  // field 2 entries of every peer ...
  size_t skip_begin = 0, skip_end = 0;       // ... but the node's own, which is here
  std::shared_ptr<const std::string> tail;   // DNS, filter rules, whether the policy is enforced

  std::string Bytes() const;
  bool operator==(const NodeMap&) const = default;
};

class MapShare {
 public:
  // The maps of the mesh at version; previous (may be null) lends its shared pieces where they
  // came out the same.
  static std::shared_ptr<const MapShare> Build(uint64_t version, const std::map<std::string, NodeRecord>& nodes,
                                               const Policy& policy, const MapShare* previous);

  uint64_t version() const { return version_; }
  // The map of node id; nullopt for a node the mesh does not hold.
  std::optional<NodeMap> For(const std::string& id) const;

 private:
  struct Own {
    std::string self;
    size_t begin = 0, end = 0;  // its entry in peers_; empty when it is no one's peer
  };
  uint64_t version_ = 0;
  std::shared_ptr<const std::string> peers_;
  std::shared_ptr<const std::string> tail_;
  std::unordered_map<std::string, Own> own_;  // by node id
};

}  // namespace tavrin::devcontrol
