// Sleeping until the UDP socket has a datagram or a ReadySignal is raised: poll on Linux; on
// Windows, where poll takes sockets only, the socket's read event and the signal's event.
#pragma once

#include <memory>

#include "base/error.h"
#include "magicsock/ready_signal.h"
#include "wg/udp_batch.h"

namespace tavrin::magicsock {

class SocketWait {
 public:
  static Result<std::unique_ptr<SocketWait>> Create(wg::SocketFd fd);
  ~SocketWait();
  SocketWait(const SocketWait&) = delete;
  SocketWait& operator=(const SocketWait&) = delete;

  // Returns once either is readable, or early (an interrupted wait): the caller looks again.
  void Wait(ReadyHandle signal);

 private:
  SocketWait(wg::SocketFd fd, void* event) : fd_(fd), event_(event) {}
  const wg::SocketFd fd_;
  void* const event_;  // Windows: the socket's read event
};

}  // namespace tavrin::magicsock
