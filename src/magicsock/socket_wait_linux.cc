#include <poll.h>

#include "magicsock/socket_wait.h"

namespace tavrin::magicsock {

Result<std::unique_ptr<SocketWait>> SocketWait::Create(wg::SocketFd fd) {
  return std::unique_ptr<SocketWait>(new SocketWait(fd, nullptr));
}

SocketWait::~SocketWait() = default;

void SocketWait::Wait(ReadyHandle signal) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {signal, POLLIN, 0}};
  // EINTR and the like: the caller looks again and comes back.
  (void)::poll(fds, 2, -1);
}

}  // namespace tavrin::magicsock
