// The options `up` and `install` share: how the daemon connects and what it sets up.
#pragma once

#include <cstdint>
#include <string>

#include "base/flags.h"
#include "cli/up.h"
#include "tlsid/pin.h"

namespace tavrin::cli {

struct ConnectionOptions {
  std::string server, authkey, hostname, interface;
  int64_t port = 0, mtu = 0;
  std::string stun, relay;
  bool acceptDNS = true;
  std::string dnsDomain, updateURL;
  tlsid::PinList pins;
  std::string tlsCA;
  bool tlsSystem = false;
  std::string tlsServerName;
  RouteFlagValues routes{};
};

// The auth key the options start from: TAVRIN_AUTH_KEY trimmed, else the key in the file at
// keyFile. The file is read even when --authkey is given.
std::string defaultAuthKey(const std::string& keyFile);

// Defines the shared options on fs, in their order, writing into o.
void defineConnectionOptions(FlagSet& fs, ConnectionOptions& o, const std::string& authDefault);

}  // namespace tavrin::cli
