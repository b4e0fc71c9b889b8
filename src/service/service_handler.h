// The service body the Windows dispatcher runs: the manager's requests become loop commands,
// the loop's states become status reports, and the outcome an exit code and event-log entries.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/windows_service.h"
#include "service/service_loop.h"

namespace tavrin::service {

enum class EventType { Information, Error };
// Writes one event-log entry; empty when no event source could be opened.
using EventFunc = std::function<void(EventType, const std::string&)>;

// Runs the daemon as the service and returns the service-specific exit code: 0 after a
// requested stop, 1 (so the manager's recovery restarts it) when the daemon failed or ended
// unasked.
uint32_t executeService(platform::ServiceIO& io, const RunFunc& run, const EventFunc& event);

}  // namespace tavrin::service
