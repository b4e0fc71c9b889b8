// One peer of the current network map in the shape the local API reports it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/json.h"

namespace tavrin::client {

struct PeerInfo {
  std::string Name;
  std::string IP;
  std::string DNSName;
  std::string NodeKey;
  // Path, RTT, Handshake and the byte counts are live: set only in the peer view's copies.
  std::string Path;
  std::string RTT;
  std::string LastSeen;  // RFC 3339, when the map was applied
  bool Handshake = false;
  int64_t LastHandshakeSec = 0;         // Unix seconds; 0 = never
  std::chrono::nanoseconds RTTValue{0};  // RTT unformatted; 0 = unknown
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  bool operator==(const PeerInfo&) const = default;
};

// {"name","ip","dns_name","node_key","path","rtt","last_seen","handshake","tx_bytes","rx_bytes"},
// none left out when empty.
json::Value ToJSON(const PeerInfo& p);

}  // namespace tavrin::client
