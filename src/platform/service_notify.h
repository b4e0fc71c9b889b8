// Readiness and stopping reports to a service manager that asked for them (systemd's
// Type=notify: the datagram socket named by NOTIFY_SOCKET).
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavrin::platform {

// Whether the process was started by a service manager that waits for these reports.
bool ServiceManagerWaitsForReports();

// Sends one report ("READY=1", "STOPPING=1"); nothing when no manager asked for them.
Status NotifyServiceManager(std::string_view state);

}  // namespace tavrin::platform
