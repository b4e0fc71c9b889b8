// The operating system's cryptographically secure random source.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"

namespace tavrin::crypto {

// Fills out entirely or fails.
Status RandomBytes(std::span<uint8_t> out);

}  // namespace tavrin::crypto
