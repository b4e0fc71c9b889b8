// Errors of system calls with their errno kept, so the device can tell a passing condition
// (an interrupted call, full buffers, an unreachable address) from a TUN device or socket that
// is broken for good.
#pragma once

#include <cerrno>

#include "base/error.h"

namespace tavrin::wg {

// "<what>: <strerror(err)>", carrying err.
Error OsError(const char* what, int err = errno);

// True when err (or what it wraps) is an OsError whose errno passes by itself. Every other
// error, including one without an errno, means the TUN device or binding no longer works.
bool IsTransient(const Error& err);

}  // namespace tavrin::wg
