// A committed list of changes as JSON, the form the servers sharing one database read back.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "base/error.h"
#include "storage.h"

namespace tavrin::devcontrol {

// [{"put_node": {...}} | {"delete_node": "<id>"} | {"set_policy": {...}} | {"put_auth_key": {...}}]
nlohmann::json ChangesToJSON(const std::vector<Change>& changes);
Result<std::vector<Change>> ChangesFromJSON(const nlohmann::json& j);

}  // namespace tavrin::devcontrol
