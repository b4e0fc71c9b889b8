// The control session is not part of this build yet; Run ends with a plain error instead of
// pretending to be connected.
#include "base/log.h"
#include "client/daemon.h"

namespace tavrin::client {

Status Daemon::runSession(const Context& ctx) {
  auto session = beginSession(ctx);
  if (!session) return {};
  log::Printf("[daemon] control session not available in this build");
  return finishSession(Fail(std::string("control session not available in this build")));
}

}  // namespace tavrin::client
