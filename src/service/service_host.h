// What `install` and `uninstall` need from the system's service manager.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "service/config.h"

namespace tavrin::service {

// The one account besides root/Administrators that may drive the daemon: user and group ids
// on Linux, a SID on Windows.
struct ControlAccount {
  int64_t uid = 0;
  int64_t gid = 0;
  std::string sid;
};

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // "linux" or "windows": whose defaults and texts apply.
  virtual std::string System() const = 0;
  virtual std::string AuthKeyFile() const = 0;
  // How to get the rights install needs ("run it with sudo").
  virtual std::string ElevationAdvice() const = 0;
  virtual bool Elevated() const = 0;

  virtual bool Installed() = 0;
  virtual Result<Config> ReadInstalled() = 0;
  // Completes cfg with the system's defaults, checks it, stores it and starts the service.
  virtual Status Install(const Config& cfg) = 0;
  // Stops and removes the service and the auth key file; the state directory stays.
  virtual Status Uninstall() = 0;

  virtual Result<ControlAccount> LookupControlUser(std::string_view name) = 0;
  // The account the installing administrator came from, when it can be told.
  virtual std::optional<ControlAccount> DetectControlUser() = 0;
};

}  // namespace tavrin::service
