/*
 * Sends one HTTP request on a private io_context. SendHTTP checks the scheme, sets up a TLS client
 * context, spawns the Exchange coroutine and runs the loop until the deadline, a cancel or
 * completion. Exchange resolves the host through HostLookup and connects. For "https" it finishes
 * the handshake and has transport.tls check the presented chain before Talk writes the request and
 * reads the reply. Any asio failure surfaces as a boost::system::system_error, which Exchange
 * turns into a failed Result.
 */
#include "client/http_request.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/pem.h>

#include <memory>

#include "base/format.h"
#include "base/netip.h"
#include "lookup/host_lookup.h"

namespace tavrin::client {

const Error ErrHTTPTimeout = Error::Sentinel("request timed out");

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using lookup::HostLookup;
using lookup::LookupResult;

// The addresses of u's host. The lookup lives in this frame: stopping the io_context
// abandons it with everything else.
asio::awaitable<LookupResult> Resolve(const URL& u, const std::string& servers) {
  auto ex = co_await asio::this_coro::executor;
  std::string port = u.Port();
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  std::optional<LookupResult> out;
  // This timer never fires by itself: the lookup's callback cancels it, and that cancel is what
  // wakes the wait below.
  asio::steady_timer answered(ex, asio::steady_timer::time_point::max());
  auto lookup = HostLookup::Start(ex, u.Hostname(), port, servers, [&](LookupResult r) {
    out = std::move(r);
    answered.cancel();
  });
  if (!lookup) co_return Fail(lookup.error());
  // The callback may already have run inside Start; only when it has not is there anything to wait
  // for.
  if (!out) {
    // Cancelled by the answer: the error code is the expected outcome, not a failure.
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await answered.async_wait(token);
  }
  co_return std::move(*out);
}

// The chain the server presented, leaf first, as PEM.
std::string PeerChainPEM(SSL* ssl) {
  std::string out;
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl);
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // A null chain leaves the loop at once, and the result stays empty.
  for (int i = 0; chain && i < sk_X509_num(chain); ++i) PEM_write_bio_X509(bio.get(), sk_X509_value(chain, i));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  if (len > 0) out.assign(data, static_cast<size_t>(len));
  return out;
}

template <typename Stream>
asio::awaitable<HTTPResponse> Talk(Stream& stream, const HTTPRequest& req, size_t max_body) {
  // GCC 12 mishandles temporaries inside co_await expressions, so every operand is a named
  // variable of the frame.
  http::request<http::string_body> msg(http::string_to_verb(req.method), req.url.RequestURI(), 11);
  // Host carries url.host with any port; version 11 is HTTP/1.1, and Connection: close matches the
  // one exchange per connection.
  msg.set(http::field::host, req.url.host);
  msg.set(http::field::user_agent, "tavrin/" TAVRIN_VERSION);
  msg.set(http::field::connection, "close");
  // set replaces an existing field, so a caller's header of the same name overrides the defaults
  // above.
  for (const auto& [name, value] : req.headers) msg.set(name, value);
  // prepare_payload sets Content-Length, so a POST with no body still sends Content-Length: 0.
  if (!req.body.empty() || req.method == "POST") {
    msg.body() = req.body;
    msg.prepare_payload();
  }
  co_await http::async_write(stream, msg, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A body longer than max_body makes async_read throw, which fails the whole request.
  parser.body_limit(max_body);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  HTTPResponse out;
  out.status = parser.get().result_int();
  out.body = std::move(parser.get().body());
  out.location = std::string(parser.get()[http::field::location]);
  co_return out;
}

asio::awaitable<Result<HTTPResponse>> Exchange(ssl::context& tls, HTTPRequest req, HTTPTransport transport) {
  auto ex = co_await asio::this_coro::executor;
  LookupResult endpoints = co_await Resolve(req.url, transport.dns_servers);
  if (!endpoints) co_return Fail(endpoints.error());
  std::string host = req.url.Hostname();
  HTTPResponse res;
  Status verified;
  std::string failure;
  try {
    if (req.url.scheme == "https") {
      beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
      // SNI is sent only for host names; an IP-literal host goes without it.
      if (!netip::Addr::Parse(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
      co_await beast::get_lowest_layer(stream).async_connect(*endpoints, asio::use_awaitable);
      co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);
      verified = transport.tls->VerifyPEMChain(PeerChainPEM(stream.native_handle()));
      // On a failed check Talk never runs, so no part of the request reaches the server.
      if (verified) res = co_await Talk(stream, req, transport.max_body);
    } else {
      beast::tcp_stream stream(ex);
      co_await stream.async_connect(*endpoints, asio::use_awaitable);
      res = co_await Talk(stream, req, transport.max_body);
    }
  } catch (const boost::system::system_error& e) {
    failure = e.code().message();
  }
  // A transport failure takes precedence over the chain check's result.
  if (!failure.empty()) co_return Fail(failure);
  if (!verified) co_return Fail(verified.error());
  co_return res;
}

}  // namespace

Result<HTTPResponse> SendHTTP(const Context& ctx, const HTTPRequest& req, const HTTPTransport& transport,
                              std::chrono::steady_clock::time_point deadline) {
  if (req.url.scheme != "https" && req.url.scheme != "http") return Fail(Format("unsupported URL scheme %q", req.url.scheme));
  if (req.url.scheme == "https" && !transport.tls) return Fail("https request without a way to check the server");
  // The chain is checked by the TLSConfig once the handshake is done, before anything is sent.
  ssl::context tls(ssl::context::tls_client);
  // Versions below TLS 1.2 are refused during the handshake.
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_verify_mode(ssl::verify_none);

  // The io_context outlives a late cancel callback, which only stops it.
  auto io = std::make_shared<asio::io_context>();
  std::optional<Result<HTTPResponse>> out;
  asio::co_spawn(*io, Exchange(tls, req, transport), [&](std::exception_ptr e, Result<HTTPResponse> r) {
    // An exception escaping the coroutine becomes a generic "request failed".
    out = e ? Result<HTTPResponse>(Fail("request failed")) : std::move(r);
  });
  auto hook = ctx.OnCancel([io] { io->stop(); });
  // Returns at the deadline, when the cancel hook stops the loop, or once no work is left.
  io->run_until(deadline);
  ctx.RemoveCallback(hook);
  // A finished exchange takes precedence; with none, a cancelled ctx gives its error, and
  // otherwise the deadline passed.
  if (out) return std::move(*out);
  if (ctx.Err()) return Fail(ctx.Err());
  return Fail(ErrHTTPTimeout);
}

}  // namespace tavrin::client
