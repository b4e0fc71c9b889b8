#include "localapi/server.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>

#include "base/format.h"
#include "base/log.h"
#include "localapi/error_text.h"
#include "platform/control_socket.h"

namespace tavrin::localapi {

namespace asio = boost::asio;
namespace beast = boost::beast;
using local = asio::local::stream_protocol;

const Error ErrServerClosed = Error::Sentinel("localapi: Server closed");

// A connection's task with its own event loop, so Close can end it whatever it waits for.
struct LocalAPI::Conn {
  asio::io_context ioc;
  std::atomic<bool> done{false};
  std::jthread thread;
};

namespace {

Status listenControlSocket(local::acceptor& acceptor, const std::string& path, const SocketOwner& owner) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(path).parent_path();
  std::error_code fec;
  if (!dir.empty() && !fs::exists(dir, fec)) {
    fs::create_directories(dir, fec);
    if (!fec) fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, fec);
    if (fec) return Fail(Errorf("create %s: %s", dir.string(), fec.message()));
  }
  auto taken = [&](const Error& cause) {
    return Fail(Errorf("listen on control socket %s (is another tavrin running?): %w", path, cause));
  };
  // A socket file nobody answers on is what a crashed daemon left; a live one stays.
  auto answering = platform::ClearStaleSocket(path);
  if (!answering) return taken(answering.error());
  if (*answering) return taken(Error(std::string("a daemon is answering on it")));
  boost::system::error_code ec;
  acceptor.open(local(), ec);
  if (!ec) acceptor.bind(local::endpoint(path), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return taken(Error(ErrorText(ec)));
  // The kernel checks the file's mode on connect; the caller's uid is checked per connection.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fec);
  if (fec) return Fail(Errorf("chmod %s: %s", path, fec.message()));
  if (owner.set()) {
    if (auto ok = platform::ChownPath(path, owner.uid, owner.gid); !ok) return Fail(ok.error());
  }
  return {};
}

}  // namespace

LocalAPI::LocalAPI(std::string path, Router router, ServerLimits limits)
    : path_(std::move(path)), router_(std::move(router)), limits_(limits) {}

LocalAPI::~LocalAPI() { Close(); }

Result<std::unique_ptr<LocalAPI>> NewLocalAPIWithRoutes(std::vector<Route> routes, const std::string& path,
                                                        const SocketOwner& owner, ServerLimits limits) {
  std::unique_ptr<LocalAPI> api(new LocalAPI(path, Router(std::move(routes), AllowedCallers(owner)), limits));
  if (auto ok = listenControlSocket(api->acceptor_, path, owner); !ok) {
    api->closed_ = true;  // nothing of ours to remove
    return Fail(ok.error());
  }
  return api;
}

Result<std::unique_ptr<LocalAPI>> NewLocalAPI(Backend& daemon, const std::string& path, ServerLimits limits) {
  return NewLocalAPIWithRoutes(Endpoints(daemon, std::chrono::steady_clock::now()), path, ConfiguredSocketOwner(),
                               limits);
}

Status LocalAPI::Serve() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrServerClosed);
  }
  log::Printf("[local-api] listening on %s", path_);
  accept();
  ioc_.run();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  std::lock_guard lock(mu_);
  return Fail(acceptErr_ && !closed_ ? acceptErr_ : ErrServerClosed);
}

void LocalAPI::accept() {
  auto conn = std::make_shared<Conn>();
  acceptor_.async_accept(conn->ioc, [this, conn](const boost::system::error_code& ec, local::socket sock) mutable {
    if (ec) {
      if (ec != asio::error::operation_aborted) {
        std::lock_guard lock(mu_);
        acceptErr_ = Errorf("accept unix %s: %s", path_, ErrorText(ec));
        ioc_.stop();
      }
      return;
    }
    std::lock_guard lock(mu_);
    if (closed_) return;
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
      if (!c->done) return false;
      c->thread.join();
      return true;
    });
    Conn* c = conn.get();
    c->thread = std::jthread([this, c, s = std::move(sock)]() mutable {
      serveConn(*c, std::move(s));
      c->done = true;
    });
    conns_.push_back(std::move(conn));
    accept();
  });
}

void LocalAPI::serveConn(Conn& c, local::socket sock) {
  Caller caller;
  if (auto cred = platform::SocketPeerCredentials(sock.native_handle())) {
    caller.uid = cred->uid;
  } else {
    caller.err = cred.error();
  }
  beast::basic_stream<local> stream(std::move(sock));
  beast::flat_buffer buf;
  // Keeps the loop from stopping when idle, so only Close stops it.
  auto work = asio::make_work_guard(c.ioc);
  auto wait = [&](const bool& finished) {
    while (!finished) {
      if (c.ioc.run_one() == 0) return false;
    }
    return true;
  };
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(limits_.headerLimit);
    parser.body_limit(limits_.bodyLimit);
    boost::system::error_code ec;
    bool finished = false;
    stream.expires_after(limits_.readTimeout);
    http::async_read(stream, buf, parser, [&](const boost::system::error_code& e, size_t) {
      ec = e;
      finished = true;
    });
    if (!wait(finished) || ec) return;
    Request req = parser.release();
    Reply reply = router_.Serve(req, &caller);
    reply.response.version(req.version());
    reply.response.keep_alive(req.keep_alive());
    finished = false;
    stream.expires_after(limits_.writeTimeout);
    http::async_write(stream, reply.response, [&](const boost::system::error_code& e, size_t) {
      ec = e;
      finished = true;
    });
    if (!wait(finished)) return;
    if (reply.afterWrite) reply.afterWrite();
    if (ec || !req.keep_alive()) {
      stream.socket().shutdown(local::socket::shutdown_send, ec);
      return;
    }
  }
}

Status LocalAPI::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Fail(ErrServerClosed);
    closed_ = true;
    conns.swap(conns_);
  }
  ioc_.stop();
  for (auto& c : conns) c->ioc.stop();
  for (auto& c : conns) c->thread.join();
  std::error_code fec;
  std::filesystem::remove(path_, fec);
  return {};
}

}  // namespace tavrin::localapi
