// The local API is not part of this build yet; Run logs that and goes on without it.
#include "client/daemon.h"

namespace tavrin::client {

Result<std::function<void()>> Daemon::startLocalAPI(const Context&) {
  return Fail(std::string("local API not available in this build"));
}

}  // namespace tavrin::client
