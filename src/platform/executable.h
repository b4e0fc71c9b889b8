// Where the running program's file is, for pointing a service at it.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::platform {

// The running executable's path, symbolic links resolved where possible.
Result<std::string> CurrentExecutable();

}  // namespace tavrin::platform
