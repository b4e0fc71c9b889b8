/*
 * Routes the loopback admin interface: HandleAdmin splits the target into a path and a decoded
 * query map, then each path calls one Store operation and turns its result into a JSON reply.
 * NodeReply, JSONReply and ErrorReply are the shared reply builders, with ErrorReply mapping an
 * Error's status code to an HTTP status.
 */
#include <nlohmann/json.hpp>

#include <cctype>
#include <map>

#include "admin_http.h"
#include "base/format.h"
#include "base/status.h"
#include "base/strings.h"
#include "policy_json.h"

namespace tavrin::devcontrol {
namespace {

using nlohmann::json;

// %XX escapes decoded; '+' stays itself since base64 node keys contain it.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only a '%' followed by two hex digits is decoded; a stray or truncated escape such as "%4"
    // or "%zz" is copied through unchanged. For example, "a%2Cb" becomes "a,b".
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::map<std::string, std::string> Query(std::string_view q) {
  std::map<std::string, std::string> out;
  for (const auto& pair : SplitTrimmed(q, '&')) {
    size_t eq = pair.find('=');
    // A pair without '=' maps its key to an empty value. A repeated key keeps the last value, so
    // "node=a&node=b" yields node "b".
    out[Unescape(pair.substr(0, eq))] = eq == std::string::npos ? "" : Unescape(std::string_view(pair).substr(eq + 1));
  }
  return out;
}

// Replies may quote the request's own bytes (an unknown path), which need not be UTF-8.
AdminReply NodeReply(const Result<NodeRecord>& r) {
  if (!r) return ErrorReply(r.error());
  return JSONReply(200, {{"node", NodeToJSON(*r)}});
}

}  // namespace

AdminReply JSONReply(int status, const json& j) {
  // error_handler_t::replace swaps invalid UTF-8 for a replacement character instead of throwing,
  // and the reply ends in a newline so it prints cleanly from curl.
  return {status, j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"};
}

AdminReply ErrorReply(const Error& err) {
  int status = 400;
  // Codes other than NotFound, FailedPrecondition and Unavailable fall through to 400.
  switch (CodeOf(err)) {
    case StatusCode::NotFound: status = 404; break;
    case StatusCode::FailedPrecondition: status = 409; break;
    case StatusCode::Unavailable: status = 503; break;
    default: break;
  }
  return JSONReply(status, {{"error", StatusMessage(err)}});
}

AdminReply HandleAdmin(Store& store, const std::string& method, const std::string& target, const std::string& body) {
  size_t qpos = target.find('?');
  std::string path = target.substr(0, qpos);
  auto query = Query(qpos == std::string::npos ? "" : std::string_view(target).substr(qpos + 1));
  // operator[] inserts an empty entry when the query has no node, so a missing node reaches the
  // Store as an empty string. The reference stays valid after later inserts because std::map does
  // not move its elements.
  const std::string& node = query["node"];

  if (path == "/nodes" && method == "GET") {
    json nodes = json::array();
    for (const auto& n : store.Nodes()) nodes.push_back(NodeToJSON(n));
    return JSONReply(200, {{"nodes", nodes}});
  }
  // GET /nodes is the only read; any other method on any other path is refused here, before the
  // path is even checked.
  if (method != "POST") return JSONReply(405, {{"error", "use POST"}});
  if (path == "/approve") return NodeReply(store.Approve(node));
  if (path == "/expire") return NodeReply(store.Expire(node));
  if (path == "/revoke") return NodeReply(store.Revoke(node));
  if (path == "/delete") return NodeReply(store.Remove(node));
  if (path == "/routes") return NodeReply(store.ApproveRoutes(node, SplitTrimmed(query["routes"], ',')));
  if (path == "/relay-access") {
    static const std::map<std::string, v1::RelayAccess> kValues = {
        {"enabled", v1::RELAY_ACCESS_ENABLED},
        {"restricted", v1::RELAY_ACCESS_RESTRICTED_BY_POLICY},
        {"unavailable", v1::RELAY_ACCESS_UNAVAILABLE},
        {"unspecified", v1::RELAY_ACCESS_UNSPECIFIED},
    };
    // Only the four listed words are accepted; any other value, including a missing one, gets 400
    // before the Store is touched.
    auto it = kValues.find(query["value"]);
    if (it == kValues.end()) {
      return JSONReply(400, {{"error", "value must be enabled, restricted, unavailable or unspecified"}});
    }
    return NodeReply(store.SetRelayAccess(node, it->second));
  }
  if (path == "/policy") {
    // The non-throwing parse marks bad JSON as discarded, so malformed input becomes a 400 reply
    // rather than an exception.
    auto j = json::parse(body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return JSONReply(400, {{"error", "body must be a JSON object"}});
    auto policy = PolicyFromJSON(j);
    if (!policy) return JSONReply(400, {{"error", policy.error().message()}});
    if (auto ok = store.SetPolicy(*policy); !ok) return ErrorReply(ok.error());
    return JSONReply(200, {{"policy", PolicyToJSON(*policy)}});
  }
  if (path == "/authkeys") {
    if (query["key"].empty()) return JSONReply(400, {{"error", "key is required"}});
    if (auto ok = store.AddAuthKey(query["key"]); !ok) return ErrorReply(ok.error());
    return JSONReply(200, json::object());
  }
  // The unknown path is quoted back verbatim, which is why JSONReply has to tolerate bytes that
  // are not UTF-8.
  return JSONReply(404, {{"error", Format("no such endpoint %s", path)}});
}

}  // namespace tavrin::devcontrol
