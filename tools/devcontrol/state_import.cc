/*
 * Reads a JSON file of nodes and an access policy into one list of storage changes and hands that
 * list to RunOnce under a fixed step name. The whole import is then committed in one go, at most
 * once per storage. A missing file still produces a list, an empty one.
 */
#include "state_import.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/log.h"
#include "client/files.h"
#include "policy_json.h"

namespace tavrin::devcontrol {
namespace {

Result<std::vector<Change>> ReadStateFile(const std::string& path) {
  auto text = client::ReadFileIfExists(path);
  if (!text) return Fail(text.error());
  if (!*text) return std::vector<Change>{};
  // The parse does not throw; a malformed file comes back as a discarded value, which the next
  // line reports.
  auto j = nlohmann::json::parse(**text, nullptr, false);
  if (j.is_discarded()) return Fail(Format("%s: not valid JSON", path));
  if (!j.is_object()) return Fail(Format("%s: not a JSON object", path));
  std::vector<Change> changes;
  for (const auto& jn : j.value("nodes", nlohmann::json::array())) {
    auto n = NodeFromJSON(jn);
    if (!n) return Fail(Errorf("%s: %w", path, n.error()));
    changes.push_back(Change::PutNode(std::move(*n)));
  }
  auto policy = PolicyFromJSON(j.value("policy", nlohmann::json::object()));
  if (!policy) return Fail(Errorf("%s: %w", path, policy.error()));
  // The policy change is always present and always last; a file without a policy gets one built
  // from an empty object. That is why the log counts size minus one.
  changes.push_back(Change::SetPolicy(std::move(*policy)));
  log::Printf("[devcontrol] imported %d nodes and the access policy from %s", static_cast<int>(changes.size() - 1),
              path);
  return changes;
}

}  // namespace

Status ImportStateFileOnce(Storage& storage, const std::string& path) {
  return storage.RunOnce("import state.json", [&] { return ReadStateFile(path); });
}

}  // namespace tavrin::devcontrol
