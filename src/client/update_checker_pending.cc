// Update checks are not part of this build yet.
#include "base/log.h"
#include "client/daemon.h"

namespace tavrin::client {

void Daemon::updateCheckerLoop(const Context&) { log::Printf("[daemon] update checks not available in this build"); }

}  // namespace tavrin::client
