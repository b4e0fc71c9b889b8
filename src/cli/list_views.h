// The decoded "/peers", "/routes" and "/wg" replies and the tables `peers`, `routes` and `wg`
// print for a person.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::cli {

struct peerResponse {
  std::string Name;
  std::string IP;
  std::string Path;
  std::string RTT;
  std::string LastSeen;
};

struct routeResponse {
  std::string Prefix;
  std::string Via;
  bool Active = false;
  std::string Kind;
  std::string Peer;
  std::string PeerIP;
  std::string State;
};

struct wgResponse {
  std::string PublicKey;
  std::string Endpoint;
  bool Handshake = false;
  int64_t TxBytes = 0;
  int64_t RxBytes = 0;
};

// Each fails on anything but a list (null reads as empty) of objects with keys of the right type.
Result<std::vector<peerResponse>> decodePeers(const std::string& body);
Result<std::vector<routeResponse>> decodeRoutes(const std::string& body);
Result<std::vector<wgResponse>> decodeWireGuard(const std::string& body);

// The aligned table with its header, or the one line said when there are no rows.
std::string formatPeers(const std::vector<peerResponse>& rows);
std::string formatRoutes(const std::vector<routeResponse>& rows);
std::string formatWireGuard(const std::vector<wgResponse>& rows);

}  // namespace tavrin::cli
