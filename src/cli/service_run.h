// `up` started by a service manager that waits for reports (systemd's Type=notify).
#pragma once

#include "base/context.h"
#include "service/service_loop.h"

namespace tavrin::cli {

// Runs the daemon through the service loop, reporting readiness and stopping to the manager;
// stopRequested (the termination signal) stops it. An unasked end of the daemon is an error,
// so the manager restarts it.
Status runReportingToServiceManager(const service::RunFunc& run, const Context& stopRequested,
                                    const CancelFunc& releaseStop);

}  // namespace tavrin::cli
