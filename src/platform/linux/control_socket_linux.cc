/*
 * Linux helpers for a Unix control socket: they read a connected peer's uid, gid and pid, change a
 * path's owner or group, and tell a live socket at a path from a stale one, removing the stale
 * one.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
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
  // A negative id becomes -1, which chown takes as "leave unchanged", so the owner or the group
  // can be changed alone.
  if (::chown(path.c_str(), static_cast<uid_t>(uid < 0 ? -1 : uid), static_cast<gid_t>(gid < 0 ? -1 : gid)) != 0) {
    return Fail(Errorf("chown %s: %s", path, std::strerror(errno)));
  }
  return {};
}

// Returns true when something accepts a connection at path. It returns false when nothing is
// there, when the path is not a socket, or when a refused socket file was removed.
Result<bool> ClearStaleSocket(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return Fail(Errorf("stat %s: %s", path, std::strerror(errno)));
  }
  if (!S_ISSOCK(st.st_mode)) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL that the memcpy below copies.
  if (path.size() >= sizeof sa.sun_path) return Fail(Errorf("%s: path too long", path));
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Errorf("socket: %s", std::strerror(errno)));
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  // Only a refused connection marks the socket as stale; any other connect error is returned and
  // the file is left in place.
  if (err != ECONNREFUSED) return Fail(Errorf("connect %s: %s", path, std::strerror(err)));
  // ENOENT means the file vanished in the meantime, which counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(Errorf("remove %s: %s", path, std::strerror(errno)));
  return false;
}

}  // namespace tavrin::platform
