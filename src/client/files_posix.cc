/*
 * POSIX implementation of the identity-file helpers. Reads and writes are retried on EINTR, and
 * errors are formatted as operation, path and strerror text. Fd closes its descriptor on scope
 * exit unless Close already did, which lets WriteFileAtomic check the close result before
 * renaming.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "client/files.h"

namespace tavrin::client {
namespace {

Error OpError(std::string_view op, const std::string& path, int err) {
  return Error(Format("%s %s: %s", op, path, std::strerror(err)));
}

// For example, "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that the error of close is seen.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than asked, so the loop resends the rest.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error(std::strerror(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Status MakeDirs(const std::string& dir, unsigned mode) {
  struct stat st;
  // An existing non-directory at dir fails with ENOTDIR instead of being replaced.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OpError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  // Parents are created first, and the recursion stops at "." or "/"; "/a/b" creates "/a" then
  // "/a/b".
  if (parent != dir && parent != "." && parent != "/") {
    if (auto ok = MakeDirs(parent, mode); !ok) return ok;
  }
  // EEXIST is accepted, so a directory created by someone else between stat and mkdir is not an
  // error.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(OpError("mkdir", dir, errno));
  return {};
}

Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    // Only a missing file gives nullopt; a present empty file gives an empty string.
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(OpError("open", path, errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OpError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return std::optional<std::string>(std::move(out));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW: a planted link must not redirect the write.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(OpError("open", tmp, errno));
  auto fail = [&](std::string_view op, int err) {
    ::unlink(tmp.c_str());
    return Fail(OpError(op, tmp, err));
  };
  // A leftover temporary file keeps its old bits through O_CREAT.
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (auto ok = WriteAll(fd.get(), data); !ok) {
    ::unlink(tmp.c_str());
    // The write error already holds strerror text, so it is wrapped without OpError.
    return Fail(Error(Format("write %s: %s", tmp, ok.error().message())));
  }
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  // rename replaces path in one step within the same file system, which gives readers the old or
  // the new content.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error(Format("rename %s %s: %s", tmp, path, std::strerror(err))));
  }
  // The rename itself is durable only once the directory is synced.
  Fd dir(::open(DirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure to open or sync the directory is ignored, since the new content is already in place.
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace tavrin::client
