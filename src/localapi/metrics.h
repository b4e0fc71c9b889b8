// "/metrics": the daemon's counters and gauges in the Prometheus text exposition format.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrin::localapi {

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

struct PeerMetrics {
  std::string name;
  std::string ip;
  std::string path;  // "direct", "relay" or "none"
  std::chrono::nanoseconds rtt{0};  // 0 = unknown
  int64_t lastHandshakeSec = 0;     // Unix seconds; 0 = never
  int64_t txBytes = 0;
  int64_t rxBytes = 0;
};

struct MetricsView {
  std::vector<PeerMetrics> peers;
  bool relayConnected = false;
  std::string controlState;
  bool controlConnected = false;
  uint64_t controlReconnects = 0;
  uint64_t networkChanges = 0;
  uint64_t dnsAnswered = 0;
  uint64_t dnsForwarded = 0;
  uint64_t filterDropped = 0;
};

// The exposition text; handshake ages are taken against nowUnix (Unix seconds).
std::string MetricsText(const MetricsView& v, int64_t nowUnix);

}  // namespace tavrin::localapi
