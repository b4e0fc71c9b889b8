// The HTTP interfaces through which the mesh is administered, each wanting
// "Authorization: Bearer <secret>":
// - the loopback interface for scripts and tests (approve, expire, revoke, routes, relay
//   access, policy), plain HTTP with the token from the data directory, so only those who may
//   read that directory use it;
// - the administration API `tavrin node` calls (/api/v1/nodes...), over HTTPS with the
//   control plane's own certificate, so the pin that verifies the control channel verifies it
//   too, and the administrator key; it also serves GET /api/v1/health to anyone (for load
//   balancers) and the Prometheus text /metrics.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "metrics.h"
#include "store.h"
#include "tlsid/certgen.h"

namespace tavrin::devcontrol {

// Answers one request: method, target (path and query) and body give a status code and a
// JSON body.
struct AdminReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};
// j as one line of JSON; text that is not UTF-8 is replaced rather than thrown on.
AdminReply JSONReply(int status, const nlohmann::json& j);
// {"error": ...} with 404 for a missing node, 409 for a refused change, else 400.
AdminReply ErrorReply(const Error& err);
AdminReply HandleAdmin(Store& store, const std::string& method, const std::string& target, const std::string& body);
AdminReply HandleAdminAPI(Store& store, const std::string& method, const std::string& target, const std::string& body);
// /api/v1/health and /metrics; nullopt for any other path.
std::optional<AdminReply> HandleOperations(const Store& store, const Metrics& metrics, const std::string& method,
                                           const std::string& target);

// Whether authorization is "Bearer " and the secret behind secret_hash (secret_hash.h).
bool BearerMatches(std::string_view authorization, const std::string& secret_hash);

class AdminServer {
 public:
  using Handler = std::function<AdminReply(const std::string& method, const std::string& target,
                                           const std::string& body)>;

  // The loopback interface: listen is host:port with a loopback host; port 0 picks a free one.
  static Result<std::unique_ptr<AdminServer>> Start(Store& store, const std::string& listen, std::string token);
  // The administration API on listen (any host), over TLS with tls unless tls is null;
  // key_hash is the administrator key's hash.
  static Result<std::unique_ptr<AdminServer>> StartAPI(Store& store, const Metrics& metrics, const std::string& listen,
                                                       std::string key_hash, const tlsid::KeyAndCert* tls);
  virtual ~AdminServer() = default;
  // The bound address, "127.0.0.1:port".
  virtual std::string address() const = 0;
};

}  // namespace tavrin::devcontrol
