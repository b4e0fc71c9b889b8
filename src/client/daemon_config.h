// What `up` (or the service's stored command line) hands to the daemon.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tlsid/trust.h"

namespace tavrin::client {

struct DaemonConfig {
  std::string ServerAddr;     // control plane, host:port
  std::string AuthKey;        // pre-authentication key sent with every registration
  std::string InterfaceName;  // TUN interface to create
  std::string Hostname;       // name the node registers under
  std::string SocketPath;     // local API endpoint; empty: no local API
  int64_t ListenPort = 0;     // WireGuard UDP port; 0 becomes 41641
  int64_t MTU = 0;            // 0 becomes 1420; 1280..1984
  std::string STUNAddr;       // empty: no STUN server
  std::string RelayAddr;      // empty: no relay
  bool AcceptDNS = false;
  std::string DNSDomain;
  std::string Version;
  std::string UpdateURL;  // empty: no update checks
  tlsid::ClientTrust Trust;
  std::vector<std::string> AdvertiseRoutes;
  bool AcceptRoutes = false;
  bool NoSNAT = false;
};

inline constexpr int64_t kDefaultListenPort = 41641;
inline constexpr int64_t kDefaultMTU = 1420;

}  // namespace tavrin::client
