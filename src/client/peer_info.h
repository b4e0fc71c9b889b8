// One peer of the current network map in the shape the local API reports it.
#pragma once

#include <cstdint>
#include <string>

namespace tavrin::client {

struct PeerInfo {
  std::string Name;
  std::string IP;
  std::string DNSName;
  std::string NodeKey;
  std::string Path = "connecting";
  std::string RTT = "-";
  std::string LastSeen;  // RFC 3339, when the map was applied
  bool Handshake = false;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
  bool operator==(const PeerInfo&) const = default;
};

}  // namespace tavrin::client
