// The service under systemd.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/service_host.h"

namespace tavrin::service {

// Where the unit, the key and systemctl are; tests point them at a scratch root.
struct SystemdLayout {
  std::string unitPath = "/etc/systemd/system/tavrin.service";
  std::string authKeyFile = "/etc/tavrin/client.env";
  std::string systemctl = "systemctl";
  std::chrono::milliseconds startTimeout{20000};
};

std::unique_ptr<ServiceHost> NewSystemdHost(SystemdLayout layout = {});

}  // namespace tavrin::service
