// The endpoints over the daemon: what they read from it and what they ask of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/status_dump.h"
#include "localapi/metrics.h"
#include "localapi/router.h"

namespace tavrin::localapi {

// The daemon's values behind "/status", each read by its own view.
struct StatusView {
  bool connected = false;
  std::string control;
  std::string hostname;
  std::string interface;
  std::string ip;
  int64_t peerCount = 0;
  std::string publicEndpoint;
  std::string relay;
  bool relayConnected = false;
  bool relayRestricted = false;
  std::string server;
  std::string state;
  std::string stateDetail;
  bool updateAvailable = false;
  std::string updateURL;
  std::string updateVersion;
};

// What the endpoints need of the daemon. Connect, Disconnect and Shutdown return at once.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual StatusView Status() = 0;
  // The peer rows and the route rows, each already in its reply shape, in the daemon's order.
  virtual json::Value::Array Peers() = 0;
  virtual json::Value::Array Routes() = 0;
  // The engine's per-peer counters; an error when there is no engine or it cannot be read.
  virtual Result<std::vector<engine::PeerStatus>> WireGuard() = 0;
  // The mesh address a ping target names (a peer's name or address, or any address in the
  // mesh range); nullopt when it names none.
  virtual std::optional<std::string> ResolvePeer(const std::string& target) = 0;
  // The counters and gauges behind "/metrics".
  virtual MetricsView Metrics() = 0;
  virtual void Connect() = 0;
  virtual void Disconnect() = 0;
  virtual void Shutdown() = 0;
};

// The status object; uptime is the time since the API started.
json::Value StatusObject(const StatusView& v, std::chrono::nanoseconds uptime);

// One "/wg" row, keys sorted.
json::Value WireGuardRow(const engine::PeerStatus& p);

std::vector<Route> Endpoints(Backend& daemon, std::chrono::steady_clock::time_point startAt);

}  // namespace tavrin::localapi
