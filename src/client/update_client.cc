#include "client/update_client.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <memory>
#include <optional>

#include "base/format.h"
#include "base/netip.h"
#include "base/strings.h"
#include "client/host_lookup.h"

namespace tavrin::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// location read against base, as browsers resolve a Location header.
Result<URL> ResolveLocation(const URL& base, const std::string& location) {
  auto loc = ParseURL(location);
  if (!loc) return Fail(loc.error());
  if (!loc->scheme.empty()) return loc;
  std::string origin = base.scheme + "://" + base.host;
  std::string target;
  if (location.starts_with("//")) {
    target = base.scheme + ":" + location;
  } else if (location.starts_with("/")) {
    target = origin + location;
  } else {
    std::string dir = base.path.substr(0, base.path.rfind('/') + 1);
    target = origin + (dir.empty() ? "/" : dir) + location;
  }
  return ParseURL(target);
}

struct Exchange {
  int status = 0;
  std::string body;
  std::string location;
};

// The addresses of u's host. The lookup lives in this frame: stopping the io_context
// abandons it with everything else.
asio::awaitable<LookupResult> Resolve(const URL& u, const std::string& servers) {
  auto ex = co_await asio::this_coro::executor;
  std::string port = u.Port();
  if (port.empty()) port = "443";
  std::optional<LookupResult> out;
  asio::steady_timer answered(ex, asio::steady_timer::time_point::max());
  auto lookup = HostLookup::Start(ex, u.Hostname(), port, servers, [&](LookupResult r) {
    out = std::move(r);
    answered.cancel();
  });
  if (!lookup) co_return Fail(lookup.error());
  if (!out) {
    // Cancelled by the answer: the error code is the expected outcome, not a failure.
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await answered.async_wait(token);
  }
  co_return std::move(*out);
}

asio::awaitable<Exchange> Request(ssl::context& tls, const URL& u, const std::vector<tcp::endpoint>& endpoints,
                                  size_t max_body) {
  auto ex = co_await asio::this_coro::executor;
  // GCC 12 mishandles temporaries inside co_await expressions, so every operand is a named
  // variable of the frame.
  std::string host = u.Hostname();

  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  if (!netip::Addr::Parse(host)) SSL_set_tlsext_host_name(stream.native_handle(), host.c_str());
  stream.set_verify_callback(ssl::host_name_verification(host));
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(ssl::stream_base::client, asio::use_awaitable);

  http::request<http::empty_body> req(http::verb::get, u.RequestURI(), 11);
  req.set(http::field::host, u.host);
  req.set(http::field::user_agent, "tavrin/" TAVRIN_VERSION);
  req.set(http::field::accept, "application/json");
  req.set(http::field::connection, "close");
  co_await http::async_write(stream, req, asio::use_awaitable);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  Exchange out;
  out.status = parser.get().result_int();
  out.body = std::move(parser.get().body());
  out.location = std::string(parser.get()[http::field::location]);
  co_return out;
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Redirects stay on the first host and port, so one lookup serves the whole chain.
asio::awaitable<Result<HTTPSResponse>> Chain(ssl::context& tls, URL first, UpdateClientOptions opts) {
  LookupResult endpoints = co_await Resolve(first, opts.dns_servers);
  if (!endpoints) co_return Fail(Errorf("update check: %w", endpoints.error()));
  std::vector<URL> via;
  URL current = std::move(first);
  while (true) {
    via.push_back(current);
    Exchange ex;
    std::string failure;
    try {
      ex = co_await Request(tls, current, *endpoints, opts.max_body);
    } catch (const boost::system::system_error& e) {
      failure = e.code().message();
    }
    if (!failure.empty()) co_return Fail(Format("update check: %s", failure));
    if (!IsRedirect(ex.status) || ex.location.empty()) {
      HTTPSResponse done{ex.status, std::move(ex.body)};
      co_return done;
    }
    auto next = ResolveLocation(current, ex.location);
    if (!next) co_return Fail(next.error());
    if (auto ok = CheckUpdateRedirect(*next, via); !ok) co_return Fail(ok.error());
    current = std::move(*next);
  }
}

}  // namespace

Status CheckUpdateRedirect(const URL& next, const std::vector<URL>& via) {
  if (via.size() > 5) return Fail("too many update redirects");
  if (next.scheme != "https") return Fail("update redirect must use HTTPS");
  if (next.has_user) return Fail("update redirect must not contain user info");
  if (via.empty() || LowerASCII(next.host) != LowerASCII(via.front().host)) {
    return Fail("update redirect must stay on the configured host");
  }
  return {};
}

Result<HTTPSResponse> UpdateGet(const Context& ctx, const std::string& url, const UpdateClientOptions& opts) {
  auto first = ParseURL(url);
  if (!first) return Fail(first.error());
  if (!IsAbsoluteHTTPSURL(*first)) return Fail("update URL must be an absolute HTTPS URL without user info");

  ssl::context tls(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  tls.set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  if (opts.ca_file.empty()) {
    tls.set_default_verify_paths(ec);
  } else {
    tls.load_verify_file(opts.ca_file, ec);
  }
  if (ec) return Fail(Format("update check: trust store: %s", ec.message()));

  // The io_context outlives a late cancel callback, which only stops it.
  auto io = std::make_shared<asio::io_context>();
  std::optional<Result<HTTPSResponse>> out;
  asio::co_spawn(*io, Chain(tls, *first, opts), [&](std::exception_ptr e, Result<HTTPSResponse> r) {
    out = e ? Result<HTTPSResponse>(Fail("update check failed")) : std::move(r);
  });
  auto hook = ctx.OnCancel([io] { io->stop(); });
  io->run_for(opts.timeout);
  ctx.RemoveCallback(hook);
  if (out) return std::move(*out);
  if (ctx.Err()) return Fail(ctx.Err());
  return Fail("update check timed out");
}

}  // namespace tavrin::client
