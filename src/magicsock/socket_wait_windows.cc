#include <winsock2.h>

#include "magicsock/socket_wait.h"

namespace tavrin::magicsock {

Result<std::unique_ptr<SocketWait>> SocketWait::Create(wg::SocketFd fd) {
  WSAEVENT ev = WSACreateEvent();
  if (ev == WSA_INVALID_EVENT) return Fail(wg::SocketError("WSACreateEvent"));
  if (WSAEventSelect(fd, ev, FD_READ) != 0) {
    Error e = wg::SocketError("WSAEventSelect");
    WSACloseEvent(ev);
    return Fail(e);
  }
  return std::unique_ptr<SocketWait>(new SocketWait(fd, ev));
}

SocketWait::~SocketWait() { WSACloseEvent(event_); }

void SocketWait::Wait(ReadyHandle signal) {
  // The event only records arrivals since the last receive; clear it, then look at the socket
  // once, so that a datagram that came just before the clear is not slept through.
  WSAResetEvent(event_);
  WSAPOLLFD p{fd_, POLLRDNORM, 0};
  if (WSAPoll(&p, 1, 0) > 0) return;
  HANDLE waits[] = {event_, signal};
  WaitForMultipleObjects(2, waits, FALSE, INFINITE);
}

}  // namespace tavrin::magicsock
