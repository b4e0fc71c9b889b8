// The access policy and node records as JSON, for the admin interface and the state file.
#pragma once

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "store.h"

namespace tavrin::devcontrol {

// {"enforced": bool, "rules": [{"src_ips": [...], "dst_ports": [{"net", "port_start", "port_end"}]}]}
nlohmann::json PolicyToJSON(const Policy& policy);
Result<Policy> PolicyFromJSON(const nlohmann::json& j);

nlohmann::json NodeToJSON(const NodeRecord& node);
Result<NodeRecord> NodeFromJSON(const nlohmann::json& j);

}  // namespace tavrin::devcontrol
