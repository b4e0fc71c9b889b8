/*
 * Converts the access policy, node records and pre-auth key records to and from nlohmann::json
 * objects. Each ToJSON function writes every field of its record. Each FromJSON function reads the
 * record back, using defaults for fields that are absent. Any json exception, such as a wrong type
 * or a missing required key, becomes a failed Result whose message names the record kind. Times
 * are stored as whole seconds since the clock's epoch, so any part of a second is lost on a round
 * trip.
 */
#include "policy_json.h"

#include "base/format.h"

namespace tavrin::devcontrol {

using nlohmann::json;

json PolicyToJSON(const Policy& policy) {
  json rules = json::array();
  for (const auto& r : policy.rules) {
    json ports = json::array();
    for (const auto& p : r.dst_ports()) {
      ports.push_back({{"net", p.net()}, {"port_start", p.port_start()}, {"port_end", p.port_end()}});
    }
    // The repeated field is gathered into a std::vector<std::string>, which nlohmann::json writes
    // as an array.
    rules.push_back({{"src_ips", std::vector<std::string>(r.src_ips().begin(), r.src_ips().end())}, {"dst_ports", ports}});
  }
  return {{"enforced", policy.enforced}, {"rules", rules}};
}

// Only the JSON shape is checked here. A missing enforced reads as false, and missing rules or
// lists read as empty. A port range without fields gets an empty net and 0 for both ends.
Result<Policy> PolicyFromJSON(const json& j) {
  try {
    Policy policy;
    policy.enforced = j.value("enforced", false);
    for (const auto& r : j.value("rules", json::array())) {
      v1::FilterRule rule;
      // A source that is not a string throws, and the whole parse then fails rather than skipping
      // that entry.
      for (const auto& s : r.value("src_ips", json::array())) rule.add_src_ips(s.get<std::string>());
      for (const auto& p : r.value("dst_ports", json::array())) {
        auto* range = rule.add_dst_ports();
        // If j, a rule or a range is not an object, value() throws a type error and the whole
        // policy fails.
        range->set_net(p.value("net", ""));
        range->set_port_start(p.value("port_start", 0u));
        range->set_port_end(p.value("port_end", 0u));
      }
      policy.rules.push_back(std::move(rule));
    }
    return policy;
  } catch (const json::exception& e) {
    return Fail(Format("invalid policy: %s", e.what()));
  }
}

namespace {

// Truncates to whole seconds since the clock's epoch; the FromJSON functions rebuild a time_point
// from this count.
int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

json NodeToJSON(const NodeRecord& n) {
  return {{"id", n.id},
          {"node_key", n.node_key},
          {"hostname", n.hostname},
          {"ipv4", n.ipv4},
          {"approved", n.approved},
          {"key_expired", n.key_expired},
          {"advertised_routes", n.advertised_routes},
          {"approved_routes", n.approved_routes},
          {"endpoints", n.endpoints},
          {"session_hash", n.session_hash},
          {"relay_access", v1::RelayAccess_Name(n.relay_access)},
          {"created", Seconds(n.created)},
          {"last_seen", Seconds(n.last_seen)}};
}

// id, node_key and ipv4 are required: at() throws when one is missing, and the catch turns that
// into a failure. Every other field has a default.
Result<NodeRecord> NodeFromJSON(const json& j) {
  try {
    NodeRecord n;
    n.id = j.at("id").get<std::string>();
    n.node_key = j.at("node_key").get<std::string>();
    n.hostname = j.value("hostname", "");
    n.ipv4 = j.at("ipv4").get<std::string>();
    n.approved = j.value("approved", false);
    n.key_expired = j.value("key_expired", false);
    n.advertised_routes = j.value("advertised_routes", std::vector<std::string>{});
    n.approved_routes = j.value("approved_routes", std::vector<std::string>{});
    n.endpoints = j.value("endpoints", std::vector<std::string>{});
    n.session_hash = j.value("session_hash", "");
    v1::RelayAccess access;
    // An absent or unrecognised name falls back to RELAY_ACCESS_ENABLED instead of failing the
    // record.
    n.relay_access = v1::RelayAccess_Parse(j.value("relay_access", ""), &access) ? access : v1::RELAY_ACCESS_ENABLED;
    // A missing time reads as 0, which is the clock's epoch.
    n.created = Clock::time_point(std::chrono::seconds(j.value("created", int64_t{0})));
    n.last_seen = Clock::time_point(std::chrono::seconds(j.value("last_seen", int64_t{0})));
    return n;
  } catch (const json::exception& e) {
    return Fail(Format("invalid node record: %s", e.what()));
  }
}

json AuthKeyToJSON(const AuthKeyRecord& k) {
  json j = {{"id", k.id},     {"hash", k.hash}, {"reusable", k.reusable},
            {"used", k.used}, {"created", Seconds(k.created)}};
  // expires is written only when it is set. AuthKeyFromJSON treats the member's presence as the
  // set case.
  if (k.expires) j["expires"] = Seconds(*k.expires);
  return j;
}

Result<AuthKeyRecord> AuthKeyFromJSON(const json& j) {
  try {
    AuthKeyRecord k;
    k.id = j.at("id").get<std::string>();
    k.hash = j.at("hash").get<std::string>();
    k.reusable = j.value("reusable", false);
    k.used = j.value("used", false);
    k.created = Clock::time_point(std::chrono::seconds(j.value("created", int64_t{0})));
    // When expires is present it must be an integer; otherwise get() throws and the record fails.
    if (j.contains("expires")) k.expires = Clock::time_point(std::chrono::seconds(j.at("expires").get<int64_t>()));
    return k;
  } catch (const json::exception& e) {
    return Fail(Format("invalid pre-auth key record: %s", e.what()));
  }
}

}  // namespace tavrin::devcontrol
