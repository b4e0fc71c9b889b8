// The start of a process the service manager runs as the service: the settings its stored
// environment may leave out, and the log file that takes everything it prints.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/private_file.h"

namespace tavrin::service {

// Sets TAVRIN_STATE_DIR and TAVRIN_SOCKET_PATH to the system's defaults where they are empty
// (values from the service environment stay), opens the service log in the state directory
// and has the standard log stamp its lines in UTC. The caller makes the returned file the
// process's standard output and error, where the standard log writes.
Result<platform::FilePtr> prepareServiceProcess(const std::string& system);

}  // namespace tavrin::service
