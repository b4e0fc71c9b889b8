/*
 * Adapts serviceLoop to the Windows service manager. A reader thread turns the manager's Stop,
 * Shutdown and Interrogate requests into CommandChannel commands and ignores every other request.
 * The loop's Running and Stopping states become status reports, and its result becomes event-log
 * entries and the returned exit code. The calls must follow this order: report start pending,
 * start the reader, run the loop, end the requests, then join the reader.
 */
#include "service/service_handler.h"

#include <thread>

#include "base/format.h"
#include "base/log.h"

namespace tavrin::service {

uint32_t executeService(platform::ServiceIO& io, const RunFunc& run, const EventFunc& event) {
  auto write = [&](EventType type, const std::string& text) {
    if (event) event(type, text);
  };
  // Passes 10000 as the hint for the start-pending report. Running is only reported once
  // serviceLoop has started the daemon thread.
  io.report(platform::kServiceStartPending, 10000);
  CommandChannel commands;
  std::thread reader([&] {
    while (auto request = io.nextRequest()) {
      std::optional<ServiceCommand> cmd;
      if (*request == platform::ServiceRequest::Stop || *request == platform::ServiceRequest::Shutdown) {
        cmd = ServiceCommand::Stop;
      } else if (*request == platform::ServiceRequest::Interrogate) {
        cmd = ServiceCommand::Interrogate;
      }
      // A false from Send means the loop has finished, so the reader stops without waiting for
      // further requests.
      if (cmd && !commands.Send(*cmd)) return;
    }
  });
  write(EventType::Information, "tavrin service starting");
  Status result = serviceLoop(run, commands, [&](ServiceState state) {
    if (state == ServiceState::Running) io.report(platform::kServiceRunning, 0);
    // Stopped is not reported here; the state the manager sees at the end comes from the
    // dispatcher's handling of the returned code.
    if (state == ServiceState::Stopping) io.report(platform::kServiceStopPending, 30000);
  });
  // The reader leaves its loop only when nextRequest yields nothing or Send fails. Ending the
  // requests before the join keeps the join from waiting on a reader still blocked in nextRequest.
  io.endRequests();
  reader.join();
  if (result) {
    write(EventType::Information, "tavrin service stopped");
    return 0;
  }
  log::Printf("[service] stopped with error: %v", result.error());
  write(EventType::Error, Format("tavrin service stopped: %v", result.error()));
  return 1;
}

}  // namespace tavrin::service
