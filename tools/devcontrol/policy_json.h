// The access policy, node and pre-auth key records as JSON, for the admin interface and storage.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "mesh_records.h"

namespace tavrin::devcontrol {

// {"enforced": bool, "rules": [{"src_ips": [...], "dst_ports": [{"net", "port_start", "port_end"}]}]}
nlohmann::json PolicyToJSON(const Policy& policy);
Result<Policy> PolicyFromJSON(const nlohmann::json& j);

nlohmann::json NodeToJSON(const NodeRecord& node);
Result<NodeRecord> NodeFromJSON(const nlohmann::json& j);

nlohmann::json AuthKeyToJSON(const AuthKeyRecord& key);
Result<AuthKeyRecord> AuthKeyFromJSON(const nlohmann::json& j);

}  // namespace tavrin::devcontrol
