/*
 * Bridges a termination signal into the service loop and turns the loop's state changes into
 * notify messages for the service manager. A forwarder thread waits on stopRequested and sends
 * Stop through the command channel. releaseStop is expected to end that wait, or the join at the
 * end blocks.
 */
#include "cli/service_run.h"

#include <thread>

#include "base/log.h"
#include "platform/service_notify.h"

namespace tavrin::cli {

Status runReportingToServiceManager(const service::RunFunc& run, const Context& stopRequested,
                                    const CancelFunc& releaseStop) {
  service::CommandChannel commands;
  std::thread forward([&] {
    stopRequested.Wait();
    commands.Send(service::ServiceCommand::Stop);
  });
  Status result = service::serviceLoop(run, commands, [](service::ServiceState state) {
    // Only Running and Stopping are reported; any other state maps to nullptr and sends nothing.
    const char* report = state == service::ServiceState::Running    ? "READY=1"
                         : state == service::ServiceState::Stopping ? "STOPPING=1"
                                                                    : nullptr;
    if (report == nullptr) return;
    // A failed report is only logged, and the daemon keeps running.
    if (auto ok = platform::NotifyServiceManager(report); !ok) log::Printf("[service] %v", ok.error());
  });
  // Ends the forwarder when the daemon stopped by itself; a late Send finds the loop finished.
  releaseStop();
  forward.join();
  if (!result) log::Printf("[service] stopped with error: %v", result.error());
  return result;
}

}  // namespace tavrin::cli
