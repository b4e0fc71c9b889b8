#include <unistd.h>

#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>

#include "base/accept_backoff.h"
#include "base/format.h"
#include "base/mutex.h"
#include "localapi/error_text.h"
#include "localapi/session.h"
#include "localapi/transport.h"
#include "platform/control_socket.h"

namespace tavrin::localapi {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

class unixConnection : public Connection {
 public:
  explicit unixConnection(int fd) : fd_(fd) {}
  ~unixConnection() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void Serve(asio::io_context& ioc, const Router& router, const ServerLimits& limits) override {
    boost::system::error_code ec;
    local::socket sock(ioc);
    sock.assign(local(), std::exchange(fd_, -1), ec);
    if (ec) return;
    Caller caller;
    if (auto cred = platform::SocketPeerCredentials(sock.native_handle())) {
      caller.id = std::to_string(cred->uid);
    } else {
      caller.err = cred.error();
    }
    if (ServeHTTP(ioc, sock, router, caller, limits)) sock.shutdown(local::socket::shutdown_send, ec);
  }

 private:
  int fd_;
};

class unixListener : public Listener {
 public:
  explicit unixListener(std::string path) : path_(std::move(path)) {}

  Status listen(const SocketOwner& owner);

  Result<std::unique_ptr<Connection>> Accept() override {
    for (;;) {
      {
        MutexLock lock(mu_);
        if (closed_) return Fail(ErrServerClosed);
        accepting_ = true;
        ioc_.restart();  // a Close from here on stops the run below
      }
      boost::system::error_code ec = asio::error::operation_aborted;
      local::socket sock(ioc_);
      acceptor_.async_accept(sock, [&](const boost::system::error_code& e) { ec = e; });
      ioc_.run();
      MutexLock lock(mu_);
      accepting_ = false;
      if (closed_) {
        closeAcceptor();
        return Fail(ErrServerClosed);
      }
      // Handed over as a descriptor, so the connection's own loop can take it.
      if (!ec) return std::unique_ptr<Connection>(new unixConnection(sock.release()));
      std::string text = Format("accept unix %s: %s", path_, ErrorText(ec));
      switch (ClassifyAcceptError(ec)) {
        case AcceptError::kTransient:
          return Fail(TransientAcceptFailure(std::move(text)));
        case AcceptError::kListener:
          return Fail(text);
        case AcceptError::kConnection:
          break;
      }
    }
  }

  void Close() override {
    {
      MutexLock lock(mu_);
      if (closed_) return;
      closed_ = true;
      ioc_.stop();
      // A running Accept closes it as it ends, on the thread that uses it.
      if (!accepting_) closeAcceptor();
    }
    std::error_code fec;
    std::filesystem::remove(path_, fec);
  }

 private:
  const std::string path_;
  asio::io_context ioc_;  // run by Accept only
  local::acceptor acceptor_{ioc_};
  // The listening socket goes with the endpoint, so clients queued in its backlog are
  // refused rather than left waiting.
  void closeAcceptor() {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

  Mutex mu_;  // also orders the restart of ioc_ against Close's stop
  bool closed_ GUARDED_BY(mu_) = false;
  bool accepting_ GUARDED_BY(mu_) = false;
};

Status unixListener::listen(const SocketOwner& owner) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(path_).parent_path();
  std::error_code fec;
  if (!dir.empty() && !fs::exists(dir, fec)) {
    fs::create_directories(dir, fec);
    if (!fec) fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, fec);
    if (fec) return Fail(Errorf("create %s: %s", dir.string(), fec.message()));
  }
  auto taken = [&](const Error& cause) {
    return Fail(Errorf("listen on control socket %s (is another tavrin running?): %w", path_, cause));
  };
  // A socket file nobody answers on is what a crashed daemon left; a live one stays.
  auto answering = platform::ClearStaleSocket(path_);
  if (!answering) return taken(answering.error());
  if (*answering) return taken(Error(std::string("a daemon is answering on it")));
  boost::system::error_code ec;
  acceptor_.open(local(), ec);
  if (!ec) acceptor_.bind(local::endpoint(path_), ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return taken(Error(ErrorText(ec)));
  // The kernel checks the file's mode on connect; the caller's uid is checked per connection.
  fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write, fec);
  if (fec) return Fail(Errorf("chmod %s: %s", path_, fec.message()));
  if (owner.uid > 0) {
    if (auto ok = platform::ChownPath(path_, owner.uid, owner.gid); !ok) return Fail(ok.error());
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<Listener>> Listen(const std::string& path, const SocketOwner& owner) {
  auto listener = std::make_unique<unixListener>(path);
  if (auto ok = listener->listen(owner); !ok) return Fail(ok.error());
  return std::unique_ptr<Listener>(std::move(listener));
}

std::set<std::string> AllowedCallers(const SocketOwner& owner) { return AllowedUIDs(owner); }

}  // namespace tavrin::localapi
