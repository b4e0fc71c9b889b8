#include "platform/service_notify.h"

namespace tavrin::platform {

// The service control manager learns a Windows service's state from the dispatcher's status
// reports (service_dispatcher_windows.cc); nothing waits for these.
bool ServiceManagerWaitsForReports() { return false; }

Status NotifyServiceManager(std::string_view) { return {}; }

}  // namespace tavrin::platform
