#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <thread>

#include "admin_http.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "crypto/hash.h"

namespace tavrin::devcontrol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Store& store, const std::string& token)
      : stream_(std::move(socket)), store_(store), token_(token) {}

  void Start() {
    stream_.expires_after(std::chrono::seconds(10));
    http::async_read(stream_, buffer_, request_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) self->Respond();
    });
  }

 private:
  void Respond() {
    std::string want = "Bearer " + token_;
    std::string_view got = request_[http::field::authorization];
    AdminReply reply{401, "{\"error\":\"send Authorization: Bearer <the admin.token of the data directory>\"}\n"};
    if (crypto::ConstantTimeEqual(crypto::AsBytes(want), crypto::AsBytes(got))) {
      reply = HandleAdmin(store_, std::string(request_.method_string()), std::string(request_.target()),
                          request_.body());
    }
    response_.version(request_.version());
    response_.result(static_cast<http::status>(reply.status));
    response_.set(http::field::content_type, "application/json");
    response_.keep_alive(false);
    response_.body() = std::move(reply.body);
    response_.prepare_payload();
    http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, size_t) {
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    });
  }

  beast::tcp_stream stream_;
  Store& store_;
  const std::string& token_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
};

class BeastAdminServer final : public AdminServer {
 public:
  BeastAdminServer(Store& store, tcp::endpoint at, std::string token)
      : store_(store), token_(std::move(token)), acceptor_(io_, at) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BeastAdminServer() override {
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    io_.stop();
    thread_.join();
  }
  std::string address() const override {
    auto ep = acceptor_.local_endpoint();
    return netip::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        // Out of descriptors, say, while connections are open: listening goes on once they
        // close, after a pause so that a full table is not retried in a busy loop.
        log::Printf("[devcontrol] admin interface: accept: %s", ec.message());
        retry_.expires_after(std::chrono::milliseconds(200));
        retry_.async_wait([this](beast::error_code e) {
          if (!e) Accept();
        });
        return;
      }
      std::make_shared<Connection>(std::move(socket), store_, token_)->Start();
      Accept();
    });
  }

  Store& store_;
  std::string token_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_{io_};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<AdminServer>> AdminServer::Start(Store& store, const std::string& listen, std::string token) {
  auto hp = netip::SplitHostPort(listen);
  if (!hp) return Fail(Errorf("admin address %q: %v", listen, hp.error()));
  beast::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  if (ec || !addr.is_loopback()) return Fail(Format("admin address %q: must be a loopback address", listen));
  unsigned long port = 0;
  try {
    port = std::stoul(hp->second);
  } catch (...) {
    port = 65536;
  }
  if (port > 65535) return Fail(Format("admin address %q: bad port", listen));
  try {
    return std::unique_ptr<AdminServer>(new BeastAdminServer(store, tcp::endpoint(addr, static_cast<uint16_t>(port)), std::move(token)));
  } catch (const boost::system::system_error& e) {
    return Fail(Format("admin address %q: %s", listen, e.what()));
  }
}

}  // namespace tavrin::devcontrol
