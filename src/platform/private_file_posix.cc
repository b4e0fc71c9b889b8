/*
 * Opens path as an append-only FILE, creating it owner-only and refusing a symbolic link.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/private_file.h"

namespace tavrin::platform {

Result<FilePtr> OpenPrivateAppend(const std::string& path) {
  // The mode 0600 applies only on creation; an existing file keeps its own mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Format("open %s: %s", path, std::strerror(errno)));
  std::FILE* f = ::fdopen(fd, "a");
  if (f == nullptr) {
    // errno is saved first, because close may overwrite it.
    int err = errno;
    ::close(fd);
    return Fail(Format("open %s: %s", path, std::strerror(err)));
  }
  return FilePtr(f);
}

}  // namespace tavrin::platform
