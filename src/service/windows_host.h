// The service under the Windows service manager.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "service/auth_key_file.h"
#include "service/service_host.h"

namespace tavrin::service {

// The service's names and the key file; tests give each run names of its own.
struct WindowsLayout {
  std::string name = "tavrin";
  std::string displayName = "Tavrin VPN";
  std::string authKeyFile = AuthKeyFilePath("windows");
  std::chrono::milliseconds startTimeout{20000};
  // Off only where the service manager lacks recovery settings (Wine, in the tests).
  bool setRecovery = true;
};

std::unique_ptr<ServiceHost> NewWindowsHost(WindowsLayout layout = {});

}  // namespace tavrin::service
