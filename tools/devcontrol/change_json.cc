/*
 * Converts a list of Change values to JSON and back, encoding each change as an object with
 * exactly one key that names its kind. The node, policy and auth-key bodies reuse the same JSON
 * converters the rest of the control plane uses, so a round trip through ChangesToJSON and
 * ChangesFromJSON preserves each change.
 */
#include "change_json.h"

#include "policy_json.h"

namespace tavrin::devcontrol {

using nlohmann::json;

json ChangesToJSON(const std::vector<Change>& changes) {
  json out = json::array();
  for (const auto& c : changes) {
    switch (c.kind) {
      case Change::Kind::kPutNode: out.push_back({{"put_node", NodeToJSON(c.node)}}); break;
      // A deletion carries only the node's id, not the whole record.
      case Change::Kind::kDeleteNode: out.push_back({{"delete_node", c.node.id}}); break;
      case Change::Kind::kSetPolicy: out.push_back({{"set_policy", PolicyToJSON(c.policy)}}); break;
      case Change::Kind::kPutAuthKey: out.push_back({{"put_auth_key", AuthKeyToJSON(c.auth_key)}}); break;
    }
  }
  return out;
}

Result<std::vector<Change>> ChangesFromJSON(const json& j) {
  if (!j.is_array()) return Fail("changes: not a list");
  std::vector<Change> out;
  for (const auto& item : j) {
    // An object with zero keys or with several keys is rejected, so each entry names exactly one
    // change.
    if (!item.is_object() || item.size() != 1) return Fail("changes: an entry is not one named change");
    const auto entry = item.begin();
    const std::string name = entry.key();
    const json& body = entry.value();
    if (name == "put_node") {
      auto n = NodeFromJSON(body);
      if (!n) return Fail(n.error());
      out.push_back(Change::PutNode(std::move(*n)));
    } else if (name == "delete_node" && body.is_string()) {
      out.push_back(Change::DeleteNode(body.get<std::string>()));
    } else if (name == "set_policy") {
      auto p = PolicyFromJSON(body);
      if (!p) return Fail(p.error());
      out.push_back(Change::SetPolicy(std::move(*p)));
    } else if (name == "put_auth_key") {
      auto k = AuthKeyFromJSON(body);
      if (!k) return Fail(k.error());
      out.push_back(Change::PutAuthKey(std::move(*k)));
    } else {
      // The first bad entry fails the whole list, and no partial result is returned.
      return Fail("changes: unknown entry " + name);
    }
  }
  return out;
}

}  // namespace tavrin::devcontrol
