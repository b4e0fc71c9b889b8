/*
 * Serves the administration HTTP interfaces on a thread that runs its own io_context.
 * BeastAdminServer accepts in a loop and, on failure, pauses, retries at once or stops. It takes a
 * connection slot for the client's address and then starts a plain or TLS Connection. Each
 * Connection reads one request and answers 401 unless the path is open or the bearer secret
 * matches. It passes the method, target and body to the handler, writes one reply without
 * keep-alive and shuts down its sending side. Every callback captures shared_from_this, which
 * keeps the Connection alive until its last operation ends. Start and StartAPI build the Gate,
 * handler and optional TLS context and go through Listen, which validates the address.
 */
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <optional>
#include <thread>

#include "admin_http.h"
#include "base/accept_backoff.h"
#include "base/catching.h"
#include "base/format.h"
#include "base/http_refusal.h"
#include "base/log.h"
#include "base/netip.h"
#include "connection_slots.h"
#include "secret_hash.h"

namespace tavrin::devcontrol {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// Connections open at once (connection_slots.h): each lives at most kDeadline, and an
// administrator, a load balancer's health checks and a metrics scraper need few.
constexpr size_t kMaxConnections = 128;
// A second cap, for each client address, within kMaxConnections.
constexpr size_t kMaxConnectionsPerAddress = 16;
// From the connection's start (its TLS handshake included) to the reply's last byte.
constexpr auto kDeadline = std::chrono::seconds(10);

// What a request without the right secret is told.
struct Gate {
  // Matched by BearerMatches against the Authorization header.
  std::string secret_hash;
  std::string refusal;                   // JSON body of the 401
  // Compared with the target up to '?', so a query string does not close it. When it is empty, no
  // path is open.
  std::optional<std::string> open_path;  // served without the secret
};

template <typename Stream>
class Connection : public std::enable_shared_from_this<Connection<Stream>> {
 public:
  // gate_ and handler_ are references to the server's members, so a Connection copies neither.
  template <typename... StreamArgs>
  Connection(ConnectionSlots::Slot slot, const Gate& gate, const AdminServer::Handler& handler,
             StreamArgs&&... stream_args)
      : slot_(std::move(slot)), stream_(std::forward<StreamArgs>(stream_args)...), gate_(gate), handler_(handler) {}

  void Start() {
    // Set once on the socket, this deadline covers the handshake, read and write together. Only a
    // lingering refusal resets it.
    beast::get_lowest_layer(stream_).expires_after(kDeadline);
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Read();
    } else {
      // A failed handshake queues nothing more, so the Connection goes away with its last
      // callback.
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->Read();
      });
    }
  }

 private:
  void Read() {
    // A read error that ReadRefusal maps to a status gets that status with lingering. Any other
    // error just drops the connection.
    http::async_read(stream_, buffer_, request_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec) {
        self->Respond();
      } else if (auto refusal = ReadRefusal(ec)) {
        self->Write(JSONReply(static_cast<int>(*refusal), {{"error", RefusalText(*refusal)}}), false, true);
      }
    });
  }

  void Respond() {
    // The reply starts as the refusal and is replaced only when the path is open or the bearer
    // matches.
    AdminReply reply{401, gate_.refusal};
    const std::string target(request_.target());
    if (target.substr(0, target.find('?')) == gate_.open_path ||
        BearerMatches(request_[http::field::authorization], gate_.secret_hash)) {
      // The handler gets the whole target, query included, because it reads the mesh parameter
      // itself.
      reply = handler_(std::string(request_.method_string()), std::string(request_.target()), request_.body());
    }
    response_.version(request_.version());
    Write(std::move(reply), request_.method() == http::verb::head, false);
  }

  // A HEAD reply keeps its headers, Content-Length included, and sends no body. After a
  // request that could not be read, what the client still sends is read for a moment:
  // closing with unread data resets the connection, and a reset can destroy the reply before
  // the client reads it.
  void Write(AdminReply reply, bool head, bool linger) {
    response_.result(static_cast<http::status>(reply.status));
    response_.set(http::field::content_type, reply.content_type);
    response_.keep_alive(false);
    response_.body() = std::move(reply.body);
    // Content-Length is computed from the full body before a HEAD reply's body is emptied.
    response_.prepare_payload();
    if (head) response_.body().clear();
    http::async_write(stream_, response_, [self = this->shared_from_this(), linger](beast::error_code ec, size_t) {
      auto& lowest = beast::get_lowest_layer(self->stream_);
      beast::error_code ignored;
      // Half-closes even after a failed write. The client then sees the reply end at the close.
      lowest.socket().shutdown(tcp::socket::shutdown_send, ignored);
      // Only a refusal written successfully lingers: it has one more second to drain what the
      // client still sends.
      if (!ec && linger) {
        lowest.expires_after(std::chrono::seconds(1));
        self->Drain();
      }
    });
  }

  // Discards bytes until an error, which is the client's close or the one-second deadline.
  void Drain() {
    beast::get_lowest_layer(stream_).async_read_some(
        asio::buffer(scratch_), [self = this->shared_from_this()](beast::error_code ec, size_t) {
          if (!ec) self->Drain();
        });
  }

  ConnectionSlots::Slot slot_;
  Stream stream_;
  const Gate& gate_;
  const AdminServer::Handler& handler_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  // Only a sink for drained bytes; its contents are never read.
  std::array<char, 4096> scratch_;
};

class BeastAdminServer final : public AdminServer {
 public:
  // Binding the acceptor can throw, which Listen reports. The first Accept is queued before the
  // thread starts running io_.
  BeastAdminServer(std::string name, tcp::endpoint at, Gate gate, Handler handler, std::optional<ssl::context> tls)
      : name_(std::move(name)),
        gate_(std::move(gate)),
        handler_(std::move(handler)),
        tls_(std::move(tls)),
        acceptor_(io_, at),
        backoff_("[devcontrol] " + name_ + ":"),
        slots_("[devcontrol] " + name_ + ":", "open", kMaxConnections, kMaxConnectionsPerAddress) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~BeastAdminServer() override {
    // stop makes run return and join waits for the thread, all before the members the handlers use
    // are destroyed.
    asio::post(io_, [this] {
      beast::error_code ignored;
      acceptor_.close(ignored);
    });
    io_.stop();
    thread_.join();
  }
  std::string address() const override {
    auto ep = acceptor_.local_endpoint();
    // Reports the port actually bound, which is the one to use when the listen address gave port
    // 0.
    return netip::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

 private:
  void Accept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      // This is how the accept loop ends when the acceptor is closed.
      if (ec == asio::error::operation_aborted) return;
      if (ec) {
        switch (ClassifyAcceptError(ec)) {
          case AcceptError::kTransient:
            // Out of descriptors, say, while connections are open: listening goes on once
            // they close, after a pause so that a full table is not retried in a busy loop.
            retry_.expires_after(backoff_.Failed("accept: " + ec.message()));
            retry_.async_wait([this](beast::error_code e) {
              if (!e) Accept();
            });
            return;
          case AcceptError::kConnection:
            // Only that client's connection failed, so accepting goes on at once.
            return Accept();
          case AcceptError::kListener: {
            log::Printf("[devcontrol] %s: accept: %s; no longer serving", name_, ec.message());
            // Without another Accept and with the acceptor closed, this server takes no more
            // connections.
            beast::error_code ignored;
            acceptor_.close(ignored);
            return;
          }
        }
      }
      // A good accept resets the pause that later transient failures wait.
      backoff_.Succeeded();
      beast::error_code gone;
      // If the peer is already gone, or Take yields no slot, the socket is simply dropped.
      const tcp::endpoint from = socket.remote_endpoint(gone);
      auto slot = gone ? std::nullopt : slots_.Take(from.address());
      if (!slot) return Accept();  // the socket closes here
      // Catching keeps a throwing Connection setup from escaping into io_.run and ending the
      // thread.
      auto started = Catching([&] {
        if (tls_) {
          using TLSStream = beast::ssl_stream<beast::tcp_stream>;
          // The TLS stream uses the server's tls_ context, which lives as long as the server.
          std::make_shared<Connection<TLSStream>>(std::move(*slot), gate_, handler_, std::move(socket), *tls_)->Start();
        } else {
          std::make_shared<Connection<beast::tcp_stream>>(std::move(*slot), gate_, handler_, std::move(socket))->Start();
        }
      });
      // The client sees its connection close; the listener goes on.
      if (!started) log::Printf("[devcontrol] %s: connection: %v", name_, started.error());
      // Accepting continues whether or not the connection started.
      Accept();
    });
  }

  std::string name_;
  Gate gate_;
  Handler handler_;
  std::optional<ssl::context> tls_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_{io_};
  AcceptBackoff backoff_;
  ConnectionSlots slots_;
  std::thread thread_;
};

Result<tcp::endpoint> ListenEndpoint(const std::string& listen, bool loopback_only) {
  auto hp = netip::SplitHostPort(listen);
  if (!hp) return Fail(Errorf("admin address %q: %v", listen, hp.error()));
  beast::error_code ec;
  auto addr = asio::ip::make_address(hp->first, ec);
  if (ec) return Fail(Format("admin address %q: the host must be an IP address", listen));
  if (loopback_only && !addr.is_loopback()) return Fail(Format("admin address %q: must be a loopback address", listen));
  unsigned long port = 0;
  try {
    port = std::stoul(hp->second);
  } catch (...) {
    port = 65536;
  }
  if (port > 65535) return Fail(Format("admin address %q: bad port", listen));
  return tcp::endpoint(addr, static_cast<uint16_t>(port));
}

Result<std::unique_ptr<AdminServer>> Listen(std::string name, const std::string& listen, bool loopback_only, Gate gate,
                                            AdminServer::Handler handler, std::optional<ssl::context> tls) {
  auto at = ListenEndpoint(listen, loopback_only);
  if (!at) return Fail(at.error());
  // Construction binds the socket, so an address already in use surfaces here as a system_error.
  try {
    return std::unique_ptr<AdminServer>(new BeastAdminServer(std::move(name), *at, std::move(gate), std::move(handler), std::move(tls)));
  } catch (const boost::system::system_error& e) {
    return Fail(Format("admin address %q: %s", listen, e.what()));
  }
}

}  // namespace

// The "Bearer " prefix is matched case-sensitively. The rest of the header is checked against the
// stored hash, never against a plain secret.
bool BearerMatches(std::string_view authorization, const std::string& secret_hash) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return false;
  return SecretMatches(secret_hash, authorization.substr(kPrefix.size()));
}

Result<std::unique_ptr<AdminServer>> AdminServer::Start(Store& store, const std::string& listen, std::string token) {
  // Only the hash of the token is kept; the plain token is not stored.
  auto hash = HashSecret(token);
  if (!hash) return Fail(hash.error());
  Gate gate{*hash, "{\"error\":\"send Authorization: Bearer <the admin.token of the data directory>\"}\n"};
  // Start listens only on loopback, without TLS, and opens no path without the secret. store is
  // captured by reference and must outlive the server.
  return Listen("admin interface", listen, true, std::move(gate),
                [&store](const std::string& method, const std::string& target, const std::string& body) {
                  return HandleAdmin(store, method, target, body);
                },
                std::nullopt);
}

Result<std::unique_ptr<AdminServer>> AdminServer::StartAPI(Store& store, const Metrics& metrics,
                                                          const std::string& listen, std::string key_hash,
                                                          const tlsid::KeyAndCert* tls) {
  std::optional<ssl::context> context;
  if (tls) {
    // TLS 1.2 is the lowest version accepted. The key is loaded only when the chain loaded, and
    // either error stops the start before listening.
    context.emplace(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    beast::error_code ec;
    context->use_certificate_chain(asio::buffer(tls->cert_pem), ec);
    if (!ec) context->use_private_key(asio::buffer(tls->key_pem), ssl::context::pem, ec);
    if (ec) return Fail(Format("administration API: TLS identity: %s", ec.message()));
  }
  // The key arrives already hashed, and /api/v1/health answers without it.
  Gate gate{std::move(key_hash), "{\"error\":\"administrator key required\"}\n", "/api/v1/health"};
  return Listen("administration API", listen, false, std::move(gate),
                [&store, &metrics](const std::string& method, const std::string& target, const std::string& body) {
                  // HandleOperations gets the first chance at each request; whatever it declines
                  // goes to HandleAdminAPI.
                  if (auto reply = HandleOperations(store, metrics, method, target)) return *reply;
                  return HandleAdminAPI(store, method, target, body);
                },
                std::move(context));
}

}  // namespace tavrin::devcontrol
