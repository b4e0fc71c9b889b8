// Serves UAPI on /var/run/wireguard/<ifname>.sock for the standard `wg` tool.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "wg/device.h"
#include "wg/os_error.h"

namespace tavrin::wg {
namespace {

constexpr char kSocketDir[] = "/var/run/wireguard";
// A configuration text longer than this is refused rather than buffered without end.
constexpr size_t kMaxRequest = 16 << 20;

class UnixUapiServer final : public UapiServer {
 public:
  UnixUapiServer(int fd, int wake, std::string path, Device* dev)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev) {
    accept_ = std::thread([this] { AcceptLoop(); });
  }
  ~UnixUapiServer() override { (void)Close(); }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    accept_.join();
    {
      // Wakes every connection task; each closes its own descriptor as it ends.
      std::lock_guard lock(mu_);
      for (auto& c : conns_)
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
    for (auto& c : conns_) c.thread.join();
    conns_.clear();
    ::close(fd_);
    ::close(wake_);
    ::unlink(path_.c_str());
    return {};
  }

 private:
  // One client. fd is guarded by mu_; the task sets it to -1 when it has closed it and ends.
  struct Conn {
    int fd = -1;
    std::thread thread;
  };
  using ConnIt = std::list<Conn>::iterator;

  void AcceptLoop() {
    for (;;) {
      Reap();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOMEM && Rest()) continue;
        return;
      }
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        Spawn(c);
        continue;
      }
      switch (errno) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of descriptors or memory: the client waits in the backlog until some are free.
          if (!Rest()) return;
          break;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EOPNOTSUPP:
        case EFAULT:
          return;  // the listening socket itself is unusable
        default:
          break;  // this one connection failed (aborted, interrupted): take the next
      }
    }
  }

  // Waits a moment before accepting again; false when Close asked to stop meanwhile.
  bool Rest() {
    pollfd w = {wake_, POLLIN, 0};
    return !(::poll(&w, 1, 100) > 0 && (w.revents & POLLIN));
  }

  void Spawn(int c) {
    std::lock_guard lock(mu_);
    ConnIt it = conns_.emplace(conns_.end());
    it->fd = c;
    try {
      it->thread = std::thread([this, it, c] {
        Serve(c);
        Finish(it);
      });
    } catch (const std::system_error&) {
      // No task to answer on: the client sees the connection close.
      ::close(c);
      conns_.erase(it);
    }
  }

  void Finish(ConnIt it) {
    std::lock_guard lock(mu_);
    ::close(it->fd);
    it->fd = -1;
  }

  // Joins the tasks of connections that ended.
  void Reap() {
    std::list<Conn> ended;
    {
      std::lock_guard lock(mu_);
      for (ConnIt it = conns_.begin(); it != conns_.end();) {
        ConnIt next = std::next(it);
        if (it->fd < 0) ended.splice(ended.end(), conns_, it);
        it = next;
      }
    }
    for (auto& c : ended) c.thread.join();
  }

  // Answers requests until the client hangs up. A request ends with an empty line.
  void Serve(int c) {
    std::string buf;
    char chunk[4096];
    for (;;) {
      size_t end;
      while ((end = RequestEnd(buf)) == std::string::npos) {
        ssize_t r = ::read(c, chunk, sizeof chunk);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || buf.size() + r > kMaxRequest) return;
        buf.append(chunk, static_cast<size_t>(r));
      }
      std::string reply = dev_->IpcHandle(std::string_view(buf).substr(0, end));
      buf.erase(0, end);
      size_t off = 0;
      while (off < reply.size()) {
        ssize_t w = ::write(c, reply.data() + off, reply.size() - off);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        off += static_cast<size_t>(w);
      }
    }
  }

  // The end of the first complete request in buf (just past its empty line).
  static size_t RequestEnd(const std::string& buf) {
    if (buf.starts_with("\n")) return 1;
    size_t p = buf.find("\n\n");
    return p == std::string::npos ? p : p + 2;
  }

  int fd_;
  int wake_;
  std::string path_;
  Device* dev_;
  std::atomic<bool> closed_{false};
  std::thread accept_;
  std::mutex mu_;
  std::list<Conn> conns_;
};

}  // namespace

Result<std::unique_ptr<UapiServer>> UapiServer::Listen(const std::string& ifname, Device* dev) {
  if (ifname.empty() || ifname.find('/') != std::string::npos || ifname.starts_with("."))
    return Fail(Format("invalid interface name %q", ifname));
  if (::mkdir(kSocketDir, 0755) < 0 && errno != EEXIST) return Fail(OsError("mkdir"));
  std::string path = Format("%s/%s.sock", kSocketDir, ifname);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof sa.sun_path) return Fail("uapi: socket path too long");
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(OsError("socket"));
  // A socket file nobody answers on is left over from a crash; a live one is not ours.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::close(fd);
    return Fail(Format("uapi: %s is in use", path));
  }
  ::unlink(path.c_str());
  mode_t old = ::umask(0077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (rc < 0 || ::chmod(path.c_str(), 0600) < 0 || ::listen(fd, 16) < 0) {
    Error e = OsError("uapi listen");
    ::close(fd);
    return Fail(e);
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    Error e = OsError("eventfd");
    ::close(fd);
    ::unlink(path.c_str());
    return Fail(e);
  }
  return std::unique_ptr<UapiServer>(new UnixUapiServer(fd, wake, path, dev));
}

}  // namespace tavrin::wg
