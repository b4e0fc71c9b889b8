// The administration API `tavrin node` calls. One mesh, named "default".
#include <nlohmann/json.hpp>

#include <cctype>

#include "admin_http.h"
#include "base/format.h"
#include "base/status.h"

namespace tavrin::devcontrol {
namespace {

using nlohmann::json;

// The nodes prefix also starts the per-node paths ("/api/v1/nodes/<id>..."), which are matched by
// prefix below.
constexpr std::string_view kNodes = "/api/v1/nodes";
constexpr std::string_view kAuthKeys = "/api/v1/authkeys";
constexpr std::string_view kDefaultMesh = "default";

// Callers pass only characters that passed isxdigit. Letters of either case map to 10..15; for
// example, 'B' becomes 'b' - 'a' + 10 = 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// %XX escapes decoded, and "+" as a space where form encoding uses it (query components).
std::string Decode(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes only when two hex digits follow; otherwise the '%' is kept literally. For example,
    // "%41b+c" decodes to "Ab c" in a query and to "Ab+c" in a path.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else if (s[i] == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The value of key in a query string; empty when absent.
std::string QueryValue(std::string_view query, std::string_view key) {
  // Pairs are split on '&' and keys are decoded before comparison, and the first match wins. For
  // "a=1&mesh=x%20y" the result is "x y"; a bare "mesh" with no '=' also gives "".
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (Decode(pair.substr(0, eq), true) == key) return eq == std::string_view::npos ? "" : Decode(pair.substr(eq + 1), true);
    query = amp == std::string_view::npos ? "" : query.substr(amp + 1);
  }
  return "";
}

// Replies may quote the request's own bytes (an unknown mesh), which need not be UTF-8.
json Row(const NodeRecord& n) {
  // The node listing and DELETE replies use these capitalised keys. The route replies in
  // ChangeRoutes use lower-case ones.
  return {{"ID", n.id},
          {"Hostname", n.hostname},
          {"IPAddress", n.ipv4},
          {"Approved", n.approved},
          {"AdvertisedRoutes", n.advertised_routes},
          {"ApprovedRoutes", n.approved_routes}};
}

AdminReply ChangeRoutes(Store& store, const std::string& id, bool approve, const std::string& body) {
  // Parsing with exceptions off yields a discarded value on malformed JSON, which is rejected as a
  // 400 like any other wrong shape.
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("routes") || !j["routes"].is_array()) {
    return JSONReply(400, {{"error", "body must be {\"routes\": [prefix, ...]}"}});
  }
  std::vector<std::string> routes;
  for (const auto& r : j["routes"]) {
    // Every element is checked before the store is called, so a bad entry changes no routes.
    if (!r.is_string()) return JSONReply(400, {{"error", "routes must be strings"}});
    routes.push_back(r.get<std::string>());
  }
  auto n = store.ChangeRoutes(id, routes, approve);
  if (!n) return ErrorReply(n.error());
  return JSONReply(200, {{"id", n->id},
                     {"hostname", n->hostname},
                     {"ip", n->ipv4},
                     {"advertised_routes", n->advertised_routes},
                     {"approved_routes", n->approved_routes}});
}

// Body {"reusable": bool, "expires_in_seconds": n} (both optional: single-use, never expiring).
AdminReply CreateAuthKey(Store& store, const std::string& body) {
  // An empty body counts as {}, giving a single-use key that never expires.
  auto j = body.empty() ? json::object() : json::parse(body, nullptr, false);
  // is_number_unsigned rejects negative and fractional lifetimes, as well as strings.
  const bool shaped = !j.is_discarded() && j.is_object() && (!j.contains("reusable") || j["reusable"].is_boolean()) &&
                      (!j.contains("expires_in_seconds") || j["expires_in_seconds"].is_number_unsigned());
  if (!shaped) return JSONReply(400, {{"error", "body must be {\"reusable\": bool, \"expires_in_seconds\": n}"}});
  const bool reusable = j.value("reusable", false);
  std::optional<Clock::time_point> expires;
  json expires_json = nullptr;
  if (j.contains("expires_in_seconds")) {
    // Caps the lifetime at 2^40 seconds (about 34 thousand years) before adding it to now.
    const auto seconds = std::min<uint64_t>(j["expires_in_seconds"].get<uint64_t>(), uint64_t{1} << 40);
    expires = Clock::now() + std::chrono::seconds(seconds);
    // Reported as whole seconds since the Clock's epoch; it stays null when no lifetime was given.
    expires_json = std::chrono::duration_cast<std::chrono::seconds>(expires->time_since_epoch()).count();
  }
  auto key = store.CreateAuthKey(reusable, expires);
  if (!key) return ErrorReply(key.error());
  return JSONReply(200, {{"key", *key}, {"reusable", reusable}, {"expires", expires_json}});
}

}  // namespace

AdminReply HandleAdminAPI(Store& store, const std::string& method, const std::string& target, const std::string& body) {
  size_t qpos = target.find('?');
  std::string_view path = std::string_view(target).substr(0, qpos);
  std::string mesh = QueryValue(qpos == std::string::npos ? "" : std::string_view(target).substr(qpos + 1), "mesh");
  // The mesh is checked before the path, so any request naming another mesh gets this 404.
  // Omitting the parameter means "default".
  if (!mesh.empty() && mesh != kDefaultMesh) return JSONReply(404, {{"error", Format("no mesh %q", mesh)}});

  if (path == kAuthKeys) {
    if (method != "POST") return JSONReply(405, {{"error", "use POST"}});
    return CreateAuthKey(store, body);
  }
  if (path == kNodes) {
    if (method != "GET") return JSONReply(405, {{"error", "use GET"}});
    json rows = json::array();
    for (const auto& n : store.Nodes()) rows.push_back(Row(n));
    return JSONReply(200, rows);
  }
  // starts_with fails first for shorter paths, so the index is read only when path is longer than
  // kNodes; equality was handled above.
  if (!path.starts_with(kNodes) || path[kNodes.size()] != '/') {
    return JSONReply(404, {{"error", Format("no such endpoint %s", std::string(path))}});
  }
  // "<id>" or "<id>/routes/<verb>"; the id is one escaped path segment.
  std::string_view rest = path.substr(kNodes.size() + 1);
  size_t slash = rest.find('/');
  // The split uses raw text, so an escaped slash stays inside the id. For example,
  // "a%2Fb/routes/approve" gives id "a/b" and action "/routes/approve". '+' is literal in a path,
  // hence false.
  std::string id = Decode(rest.substr(0, slash), false);
  std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash);
  // An empty segment, as in "/api/v1/nodes//routes/approve", names no node.
  if (id.empty()) return JSONReply(404, {{"error", "no node given"}});
  if (action.empty()) {
    if (method != "DELETE") return JSONReply(405, {{"error", "use DELETE"}});
    // The reply describes the node as it was when removed.
    auto n = store.Remove(id);
    if (!n) return ErrorReply(n.error());
    return JSONReply(200, Row(*n));
  }
  if (action == "/routes/approve" || action == "/routes/reject") {
    if (method != "POST") return JSONReply(405, {{"error", "use POST"}});
    return ChangeRoutes(store, id, action == "/routes/approve", body);
  }
  // Any other suffix after the id, such as "/routes" alone, is unknown.
  return JSONReply(404, {{"error", Format("no such endpoint %s", std::string(path))}});
}

}  // namespace tavrin::devcontrol
