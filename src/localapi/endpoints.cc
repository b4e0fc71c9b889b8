/*
 * Builds the local API's route table over a Backend. GET endpoints turn the daemon's views into
 * JSON or metrics text. POST endpoints ask the daemon to ping a peer, connect, disconnect or shut
 * down. Every handler holds the Backend by reference, so the Backend must outlive the routes and
 * any server built from them. Each handler returns a Reply, and only "/logout" fills in its
 * afterWrite action.
 */
#include "localapi/endpoints.h"

#include <nlohmann/json.hpp>
#include <sstream>

#include "base/timefmt.h"
#include "localapi/ping.h"
#include "localapi/server.h"

namespace tavrin::localapi {
namespace {

Reply statusReply(std::string status) {
  return {RespondJSON(http::status::ok, json::Value::Map().Set("status", std::move(status))), {}};
}

Reply errorReply(http::status status, std::string text) {
  return {RespondJSON(status, json::Value::Map().Set("error", std::move(text))), {}};
}

// The "target" of the body's first JSON value; anything after that value is not read. A null
// value or an object without "target" names the empty target.
std::optional<std::string> pingTarget(const std::string& body) {
  // The stream operator parses just one JSON value. For example, '{"target":"a"} junk' yields "a".
  // An empty body fails to parse and yields nullopt.
  std::istringstream in(body);
  nlohmann::json doc;
  try {
    in >> doc;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  // A body of "null" asks for the empty target, which is then passed to ResolvePeer like any other
  // name.
  if (doc.is_null()) return std::string();
  // Arrays, numbers and strings are rejected, and so is a non-string "target" such as
  // {"target":5}.
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("target");
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Maps each outcome to its own reply: an unreadable body gets 400, and an unresolved target gets
// 404 echoing the target as sent. A failed or timed-out echo still gets 200 with success false,
// and its "target" is the resolved address.
Reply handlePing(Backend& daemon, const Request& req) {
  auto target = pingTarget(req.body());
  if (!target) return errorReply(http::status::bad_request, "invalid body");
  auto addr = daemon.ResolvePeer(*target);
  if (!addr) {
    return {RespondJSON(http::status::not_found,
                        json::Value::Map().Set("error", "unknown peer").Set("success", false).Set("target", *target)),
            {}};
  }
  // The 2-second limit is why this route holds its connection for up to 2 seconds.
  auto rtt = PingICMP(*addr, std::chrono::seconds(2));
  if (!rtt) {
    // A time-out is reported as the bare word "timeout"; any other failure keeps its own message.
    std::string text = Is(rtt.error(), ErrPingTimeout) ? "timeout" : rtt.error().message();
    return {RespondJSON(http::status::ok,
                        json::Value::Map().Set("error", std::move(text)).Set("success", false).Set("target", *addr)),
            {}};
  }
  // Milliseconds with microsecond resolution, the microseconds cut toward zero.
  const double ms = double(std::chrono::duration_cast<std::chrono::microseconds>(*rtt).count()) / 1000;
  // For example, an rtt of 1,234,567 ns becomes 1,234 µs and then 1.234 ms.
  return {RespondJSON(http::status::ok, json::Value::Map().Set("rtt_ms", ms).Set("success", true).Set("target", *addr)),
          {}};
}

}  // namespace

json::Value StatusObject(const StatusView& v, std::chrono::nanoseconds uptime) {
  // Whole seconds, halves up (uptime is never negative).
  const auto secs = std::chrono::floor<std::chrono::seconds>(uptime + std::chrono::milliseconds(500));
  // For example, an uptime of 89.5 s becomes 90 s and 89.4 s becomes 89 s before FormatDuration
  // formats it.
  return json::Value::Map()
      .Set("connected", v.connected)
      .Set("control", v.control)
      .Set("hostname", v.hostname)
      .Set("interface", v.interface)
      .Set("ip", v.ip)
      .Set("peer_count", v.peerCount)
      .Set("public_endpoint", v.publicEndpoint)
      .Set("relay", v.relay)
      .Set("relay_connected", v.relayConnected)
      .Set("relay_restricted", v.relayRestricted)
      .Set("server", v.server)
      .Set("state", v.state)
      .Set("state_detail", v.stateDetail)
      .Set("update_available", v.updateAvailable)
      .Set("update_url", v.updateURL)
      .Set("update_version", v.updateVersion)
      .Set("uptime", FormatDuration(secs));
}

json::Value WireGuardRow(const engine::PeerStatus& p) {
  return json::Value::Map()
      .Set("endpoint", p.Endpoint)
      .Set("handshake", p.HasHandshake())
      .Set("handshake_sec", p.LastHandshakeSec)
      .Set("public_key", p.PublicKey)
      .Set("rx_bytes", p.RxBytes)
      .Set("tx_bytes", p.TxBytes);
}

// startAt is captured by value, so every "/status" reply measures uptime from the same instant.
std::vector<Route> Endpoints(Backend& daemon, std::chrono::steady_clock::time_point startAt) {
  return {
      {"/status", "GET",
       [&daemon, startAt](const Request&) {
         // The view is read fresh on every request, and nothing is cached between calls.
         StatusView v = daemon.Status();
         return Reply{RespondJSON(http::status::ok, StatusObject(v, std::chrono::steady_clock::now() - startAt)), {}};
       }},
      // An empty list is "[]": clients decode the reply as a list.
      {"/peers", "GET",
       [&daemon](const Request&) { return Reply{RespondJSON(http::status::ok, json::Value(daemon.Peers())), {}}; }},
      {"/routes", "GET",
       [&daemon](const Request&) { return Reply{RespondJSON(http::status::ok, json::Value(daemon.Routes())), {}}; }},
      {"/wg", "GET",
       [&daemon](const Request&) {
         auto peers = daemon.WireGuard();
         // A failed engine read becomes a 500 reply carrying the error's message.
         if (!peers) return errorReply(http::status::internal_server_error, peers.error().message());
         json::Value::Array rows;
         for (const engine::PeerStatus& p : *peers) rows.push_back(WireGuardRow(p));
         return Reply{RespondJSON(http::status::ok, json::Value(std::move(rows))), {}};
       }},
      {"/metrics", "GET",
       [&daemon](const Request&) {
         Response res{http::status::ok, 11};
         res.set(http::field::content_type, kMetricsContentType);
         // Wall-clock Unix seconds, because the handshake times in the metrics view are Unix
         // seconds.
         const auto now = std::chrono::system_clock::now().time_since_epoch();
         res.body() = MetricsText(daemon.Metrics(), std::chrono::duration_cast<std::chrono::seconds>(now).count());
         res.prepare_payload();
         return Reply{std::move(res), {}};
       }},
      // Blocks its connection for up to the echo's 2 seconds.
      {"/ping", "POST", [&daemon](const Request& req) { return handlePing(daemon, req); }},
      {"/up", "POST",
       [&daemon](const Request&) {
         daemon.Connect();
         return statusReply("connecting");
       }},
      {"/down", "POST",
       [&daemon](const Request&) {
         daemon.Disconnect();
         return statusReply("disconnected");
       }},
      // The daemon stops only once the reply is on its way, since stopping closes the socket.
      {"/logout", "POST",
       [&daemon](const Request&) {
         Reply r = statusReply("deregistered");
         // The lambda captures the Backend by reference, so Shutdown runs on the same daemon once
         // the reply has been written.
         r.afterWrite = [&daemon] { daemon.Shutdown(); };
         return r;
       }},
  };
}

Result<std::unique_ptr<LocalAPI>> NewLocalAPI(Backend& daemon, const std::string& path, ServerLimits limits) {
  // The start time is taken here, so "/status" uptime counts from the moment the API was built,
  // not from the first Serve.
  return NewLocalAPIWithRoutes(Endpoints(daemon, std::chrono::steady_clock::now()), path, ConfiguredSocketOwner(),
                               limits);
}

}  // namespace tavrin::localapi
