// The service's log file, where the daemon's output goes when no console or journal takes it.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/private_file.h"

namespace tavrin::service {

// A log this large when the service starts is moved aside to "<path>.1" (replacing the older
// one), so at most two generations are kept.
inline constexpr uint64_t kServiceLogRotateSize = 8 * 1024 * 1024;

// "<state dir>/logs/tavrin.log" with the system's separator.
std::string serviceLogPath(const std::string& stateDir, const std::string& system);

// Opens the log at path for appending (0600, folder 0700), rotating it first when it has
// reached kServiceLogRotateSize.
Result<platform::FilePtr> openServiceLog(const std::string& path);

}  // namespace tavrin::service
