/*
 * Sends state text to the service manager as one datagram to the socket named by NOTIFY_SOCKET.
 * When the variable is unset or empty, sending does nothing.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/env.h"
#include "base/format.h"
#include "platform/service_notify.h"

namespace tavrin::platform {

bool ServiceManagerWaitsForReports() { return !envDefault("NOTIFY_SOCKET", "").empty(); }

Status NotifyServiceManager(std::string_view state) {
  std::string path = envDefault("NOTIFY_SOCKET", "");
  if (path.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Only an absolute path or an '@' abstract name is accepted, and it must be shorter than
  // sun_path.
  if (path.size() >= sizeof addr.sun_path || (path[0] != '/' && path[0] != '@')) {
    return Fail(Format("notify socket %q is not usable", path));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // A leading '@' names a socket in the abstract namespace.
  if (path[0] == '@') addr.sun_path[0] = '\0';
  // The length covers exactly the name's bytes, with no trailing NUL; an abstract name needs this
  // because every byte counts. For example, "@notify" gives the offset plus 7.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Format("notify socket: %s", std::strerror(errno)));
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  int err = errno;
  ::close(fd);
  if (n < 0) return Fail(Format("notify %s: %s", path, std::strerror(err)));
  return {};
}

}  // namespace tavrin::platform
