// Serves UAPI on /var/run/wireguard/<ifname>.sock for the standard `wg` tool.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <list>
#include <system_error>
#include <thread>

#include "base/accept_backoff.h"
#include "base/format.h"
#include "base/thread_name.h"
#include "base/log.h"
#include "base/mutex.h"
#include "wg/device.h"
#include "wg/os_error.h"
#include "wg/uapi_serve.h"

namespace tavrin::wg {
namespace {

constexpr char kSocketDir[] = "/var/run/wireguard";

class UnixUapiServer final : public UapiServer {
 public:
  UnixUapiServer(int fd, int wake, std::string path, Device* dev)
      : fd_(fd), wake_(wake), path_(std::move(path)), dev_(dev) {
    accept_ = std::thread([this] {
      NameThisThread("wg-uapi");
      AcceptLoop();
    });
  }
  ~UnixUapiServer() override { (void)Close(); }

  Status Close() override {
    if (closed_.exchange(true)) return {};
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    accept_.join();
    std::list<Conn> conns;
    {
      // Wakes every connection task; each closes its own descriptor as it ends.
      MutexLock lock(mu_);
      for (auto& c : conns_)
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      conns.splice(conns.end(), conns_);
    }
    for (auto& c : conns) c.thread.join();
    if (fd_ >= 0) ::close(fd_);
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
    AcceptBackoff backoff("[uapi]");
    for (;;) {
      Reap();
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        if (errno != ENOMEM) return GiveUp("poll", errno);
        if (!Rest(backoff.Failed(Format("%s: poll: out of memory", path_)))) return;
        continue;
      }
      if (fds[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        backoff.Succeeded();
        Spawn(c);
        continue;
      }
      const int err = errno;
      switch (ClassifyAcceptError(err)) {
        case AcceptError::kTransient:
          // The client waits in the backlog until descriptors or memory are free again.
          if (!Rest(backoff.Failed(Format("%s: accept: %s", path_, std::strerror(err))))) return;
          break;
        case AcceptError::kListener:
          return GiveUp("accept", err);
        case AcceptError::kConnection:
          break;
      }
    }
  }

  // Waits before accepting again; false when Close asked to stop meanwhile.
  bool Rest(std::chrono::milliseconds delay) {
    pollfd w = {wake_, POLLIN, 0};
    return !(::poll(&w, 1, static_cast<int>(delay.count())) > 0 && (w.revents & POLLIN));
  }

  // Nobody accepts any more: clients are refused rather than left in the backlog.
  void GiveUp(const char* what, int err) {
    log::Printf("[uapi] %s: %v; no longer serving", path_, OsError(what, err));
    ::close(fd_);
    fd_ = -1;
  }

  void Spawn(int c) {
    MutexLock lock(mu_);
    ConnIt it = conns_.emplace(conns_.end());
    it->fd = c;
    try {
      it->thread = std::thread([this, it, c] {
        NameThisThread("wg-uapi-conn");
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
    MutexLock lock(mu_);
    ::close(it->fd);
    it->fd = -1;
  }

  // Joins the tasks of connections that ended.
  void Reap() {
    std::list<Conn> ended;
    {
      MutexLock lock(mu_);
      for (ConnIt it = conns_.begin(); it != conns_.end();) {
        ConnIt next = std::next(it);
        if (it->fd < 0) ended.splice(ended.end(), conns_, it);
        it = next;
      }
    }
    for (auto& c : ended) c.thread.join();
  }

  void Serve(int c) {
    auto read = [c](std::span<char> buf) -> size_t {
      for (;;) {
        ssize_t r = ::read(c, buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? static_cast<size_t>(r) : 0;
      }
    };
    auto write = [c](std::string_view data) {
      while (!data.empty()) {
        // A client that hung up must end this exchange only, not raise SIGPIPE.
        ssize_t w = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data.remove_prefix(static_cast<size_t>(w));
      }
      return true;
    };
    ServeUapiConnection(*dev_, read, write);
  }

  int fd_;
  int wake_;
  std::string path_;
  Device* dev_;
  std::atomic<bool> closed_{false};
  std::thread accept_;
  Mutex mu_;
  std::list<Conn> conns_ GUARDED_BY(mu_);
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
