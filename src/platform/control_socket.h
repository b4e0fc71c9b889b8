// What the local API's Unix socket needs from the system: who is on the other end of a
// connection, and who owns the socket file.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrin::platform {

struct PeerCredentials {
  uint32_t uid = 0;
  uint32_t gid = 0;
  int32_t pid = 0;
};

// The credentials the kernel recorded for the process that connected the stream socket fd.
Result<PeerCredentials> SocketPeerCredentials(int fd);

// Gives path to uid and gid (a negative value leaves that one unchanged).
Status ChownPath(const std::string& path, int64_t uid, int64_t gid);

}  // namespace tavrin::platform
