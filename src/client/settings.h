// Checks of the daemon's settings shared by the command line, the daemon and the service.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::client {

inline constexpr int64_t kMinMTU = 1280;
inline constexpr int64_t kMaxMTU = 1984;

// "mtu must be between 1280 and 1984" outside the bounds (both inclusive).
Status ValidateMTU(int64_t mtu);

// "port must be between 0 and 65535" outside a UDP port's range (0 asks for the default),
// rather than letting the value wrap into some other port.
Status ValidateListenPort(int64_t port);

// The trimmed release-metadata URL; empty (checks disabled) for blank input. Anything but an
// absolute https URL with a host and no user information is refused.
Result<std::string> NormalizeUpdateURL(std::string_view text);

}  // namespace tavrin::client
