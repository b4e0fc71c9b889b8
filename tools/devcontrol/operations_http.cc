// What a load balancer and a monitoring system ask the administration listener.
#include "admin_http.h"

namespace tavrin::devcontrol {

std::optional<AdminReply> HandleOperations(const Store& store, const Metrics& metrics, const std::string& method,
                                           const std::string& target) {
  const std::string path = target.substr(0, target.find('?'));
  if (path != "/api/v1/health" && path != "/metrics") return std::nullopt;
  if (method != "GET" && method != "HEAD") return JSONReply(405, {{"error", "use GET"}});
  if (path == "/metrics") return AdminReply{200, PrometheusText(metrics, store.NodeCount()), "text/plain; version=0.0.4"};
  // Serving needs the storage: a server that cannot commit is taken out of rotation.
  if (auto ok = store.CheckStorage(); !ok) return JSONReply(503, {{"status", "unavailable"}});
  return JSONReply(200, {{"status", "ok"}});
}

}  // namespace tavrin::devcontrol
