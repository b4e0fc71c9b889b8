// The service's configuration: what `install` stores and reads back, and the command line of
// `up` the service manager runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavrin::service {

// Name of the service in the service manager (and of the systemd unit, with ".service").
inline constexpr char kServiceName[] = "tavrin";

struct Config {
  std::string BinaryPath;
  std::string ServerAddr;
  std::string AuthKey;  // kept in the auth key file only
  std::string Hostname;
  std::string InterfaceName;
  int64_t ListenPort = 0;
  int64_t MTU = 0;
  std::string STUNAddr;
  std::string RelayAddr;
  bool AcceptDNS = true;
  std::string DNSDomain;
  std::string UpdateURL;
  bool UpdateURLSet = false;  // write --update-url= even when empty (checks off)
  std::string TLSPin;         // pins joined with ","
  std::string TLSCA;
  bool TLSSystem = false;
  std::string TLSServerName;
  std::string StateDir;    // service environment
  std::string SocketPath;  // service environment
  int64_t ControlUID = 0;
  int64_t ControlGID = 0;
  std::string AdvertiseRoutes;  // comma-separated
  bool AcceptRoutes = false;
  bool NoSNATSubnetRoutes = false;
  std::string ControlSID;

  // A copy with the system's state directory and socket path filled in where empty, and
  // UpdateURL trimmed. system is "windows", "linux" or "darwin"; others get no defaults.
  Config WithDefaults(const std::string& system) const;

  // The stored command line: program, "up", then one "--name=value" word per set option.
  // State directory, socket, control account and auth key never appear.
  std::vector<std::string> Args() const;

  bool operator==(const Config&) const = default;
};

// The system's default state directory and control socket; empty for an unknown system.
std::string DefaultStateDir(const std::string& system);
std::string DefaultSocketPath(const std::string& system);

// The first missing or refused setting.
Status validateConfig(const Config& cfg);

}  // namespace tavrin::service
