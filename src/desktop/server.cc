#include "desktop/server.h"

#include <array>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/catching.h"
#include "base/format.h"
#include "base/http_refusal.h"
#include "base/log.h"
#include "base/netip.h"

namespace tavrin::desktop {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

const Error ErrPanelClosed = Error::Sentinel("desktop: server closed");

// A connection's task with its own event loop, so Close can end it whatever it waits for.
struct PanelServer::Conn {
  asio::io_context ioc;
  // Made with the loop, so the descriptors the loop needs are taken here, where a shortage is
  // one failed accept, rather than in the task.
  asio::steady_timer primer{ioc};
  std::atomic<bool> done{false};
  std::jthread thread;
};

namespace {

// Browsers send the cookies of every local site to 127.0.0.1, so headers get some room.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// The panel's requests carry no body worth the name.
constexpr uint64_t kBodyLimit = 64 * 1024;

std::string endpointText(const tcp::endpoint& ep) {
  return netip::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
}

bool isLoopback(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// How long a refused client may go on sending before its connection is closed.
constexpr std::chrono::seconds kLingerLimit{1};

Response refusalReply(http::status status) {
  Response res{status, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = RefusalText(status) + "\n";
  res.keep_alive(false);
  res.prepare_payload();
  return res;
}

}  // namespace

Result<std::unique_ptr<PanelServer>> listenDesktopLoopback(const std::string& address) {
  auto hostPort = netip::SplitHostPort(address);
  if (!hostPort) return Fail(hostPort.error());
  const auto& [host, port] = *hostPort;
  const Error notLoopback(std::string("desktop panel must listen on a loopback address"));
  // An empty host means every address, which is not loopback.
  if (host.empty()) return Fail(notLoopback);
  // The system's resolver takes a numeric port modulo 65536; a typo must not pick another port.
  if (!port.empty() && port.find_first_not_of("0123456789") == std::string::npos &&
      (port.size() > 5 || std::stoul(port) > 65535)) {
    return Fail(Format("listen tcp %s: invalid port %q", address, port));
  }
  std::unique_ptr<PanelServer> server(new PanelServer());
  boost::system::error_code ec;
  tcp::resolver resolver(server->ioc_);
  auto found = resolver.resolve(host, port, ec);
  if (ec || found.empty()) return Fail(Format("listen tcp %s: %s", address, ec.message()));
  const tcp::endpoint target = found.begin()->endpoint();
  // Checked before binding too, so a wrong address is never open even for a moment.
  if (!isLoopback(target.address())) return Fail(notLoopback);
  auto& acc = server->acceptor_;
  acc.open(target.protocol(), ec);
#ifndef _WIN32
  // Lets the panel start again on its port while connections of the last run linger in
  // TIME_WAIT. Windows gives the option another meaning: a second listener on the same port.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acc.bind(target, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) server->bound_ = acc.local_endpoint(ec);
  if (ec) return Fail(Format("listen tcp %s: %s", endpointText(target), ec.message()));
  if (!isLoopback(server->bound_.address())) {
    acc.close(ec);
    return Fail(notLoopback);
  }
  return server;
}

PanelServer::~PanelServer() { Close(); }

std::string PanelServer::Origin() const { return "http://" + endpointText(bound_); }

Status PanelServer::Serve(const DesktopHandler& handler) {
  {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrPanelClosed);
  }
  accept(handler);
  ioc_.run();
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  MutexLock lock(mu_);
  return Fail(acceptErr_ && !closed_ ? acceptErr_ : ErrPanelClosed);
}

void PanelServer::accept(const DesktopHandler& handler) {
  auto made = Catching([] { return std::make_shared<Conn>(); });
  if (!made) return retryAccept(handler, Format("connection: %v", made.error()));
  auto conn = std::move(*made);
  acceptor_.async_accept(conn->ioc, [this, conn, &handler](const boost::system::error_code& ec,
                                                           tcp::socket sock) mutable {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      switch (ClassifyAcceptError(ec)) {
        case AcceptError::kTransient:
          return retryAccept(handler, "accept: " + ec.message());
        case AcceptError::kConnection:
          return accept(handler);
        case AcceptError::kListener: {
          MutexLock lock(mu_);
          acceptErr_ = Errorf("accept tcp %s: %s", endpointText(bound_), ec.message());
          ioc_.stop();
          return;
        }
      }
    }
    backoff_.Succeeded();
    MutexLock lock(mu_);
    if (closed_) return;
    std::erase_if(conns_, [](const std::shared_ptr<Conn>& c) {
      if (!c->done) return false;
      c->thread.join();
      return true;
    });
    Conn* c = conn.get();
    auto started = Catching([&] {
      c->thread = std::jthread([this, c, s = std::move(sock), &handler]() mutable {
        try {
          serveConn(*c, std::move(s), handler);
        } catch (const std::exception& e) {
          log::Printf("[desktop] connection: %s", e.what());
        }
        c->done = true;
      });
    });
    if (!started) {
      // Short of threads or memory: the browser sees its connection close, and the panel
      // pauses as for a failed accept.
      return retryAccept(handler, Format("connection: %v", started.error()));
    }
    conns_.push_back(std::move(conn));
    accept(handler);
  });
}

void PanelServer::retryAccept(const DesktopHandler& handler, const std::string& reason) {
  retry_.expires_after(backoff_.Failed(reason));
  retry_.async_wait([this, &handler](const boost::system::error_code& e) {
    if (!e) accept(handler);
  });
}

void PanelServer::serveConn(Conn& c, tcp::socket sock, const DesktopHandler& handler) {
  beast::tcp_stream stream(std::move(sock));
  beast::flat_buffer buf;
  auto work = asio::make_work_guard(c.ioc);
  auto wait = [&](const bool& finished) {
    while (!finished) {
      if (c.ioc.run_one() != 0) continue;
      // Stopped: end the operation before its buffers go, as the system (an IOCP on
      // Windows) may still be filling them; the closed socket completes it at once.
      boost::system::error_code ignored;
      stream.socket().close(ignored);
      c.ioc.restart();
      while (!finished) c.ioc.run_one();
      return false;
    }
    return true;
  };
  // Runs one operation on the stream to its end; false when the server was closed meanwhile.
  auto run = [&](auto start, boost::system::error_code& ec) {
    bool finished = false;
    start([&](const boost::system::error_code& e, size_t) {
      ec = e;
      finished = true;
    });
    return wait(finished);
  };
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    boost::system::error_code ec;
    // The limit covers an idle keep-alive connection and the headers of its next request.
    stream.expires_after(kHeaderReadLimit);
    if (!run([&](auto done) { http::async_read_header(stream, buf, parser, done); }, ec)) return;
    stream.expires_never();
    if (!ec && !parser.is_done()) {
      if (!run([&](auto done) { http::async_read(stream, buf, parser, done); }, ec)) return;
    }
    if (ec) {
      auto refusal = ReadRefusal(ec);
      if (!refusal) return;
      // What follows a request that cannot be read cannot be framed: the reply ends the connection.
      Response res = refusalReply(*refusal);
      if (!run([&](auto done) { http::async_write(stream, res, done); }, ec) || ec) return;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      // Closing with unread data resets the connection, and a reset can destroy the reply
      // before the client reads it; so what the client still sends is read for a moment.
      stream.expires_after(kLingerLimit);
      std::array<char, 4096> scratch;
      while (run([&](auto done) { stream.async_read_some(asio::buffer(scratch), done); }, ec) && !ec) {
      }
      return;
    }
    Request req = parser.release();
    Response res = handler.Serve(req);
    // A HEAD reply keeps its headers, Content-Length included, and sends no body.
    if (req.method() == http::verb::head) res.body().clear();
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    if (!run([&](auto done) { http::async_write(stream, res, done); }, ec)) return;
    if (ec || !req.keep_alive()) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

void PanelServer::Close() {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    conns.swap(conns_);
  }
  ioc_.stop();
  for (auto& c : conns) c->ioc.stop();
  for (auto& c : conns) c->thread.join();
}

}  // namespace tavrin::desktop
