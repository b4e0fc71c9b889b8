#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/control_socket.h"

namespace tavrin::platform {

Result<PeerCredentials> SocketPeerCredentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return Fail(Errorf("SO_PEERCRED: %s", std::strerror(errno)));
  }
  return PeerCredentials{cred.uid, cred.gid, cred.pid};
}

Status ChownPath(const std::string& path, int64_t uid, int64_t gid) {
  if (::chown(path.c_str(), static_cast<uid_t>(uid < 0 ? -1 : uid), static_cast<gid_t>(gid < 0 ? -1 : gid)) != 0) {
    return Fail(Errorf("chown %s: %s", path, std::strerror(errno)));
  }
  return {};
}

}  // namespace tavrin::platform
