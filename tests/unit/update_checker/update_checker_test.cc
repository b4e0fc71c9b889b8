// The update checker against a real HTTPS server on loopback.
#include "client/update_checker.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/format.h"
#include "tlsid/certgen.h"

namespace tavrin::client {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// A canned answer from the test handler: status defaults to 200, and location is set only for
// redirects.
struct Reply {
  int status = 200;
  std::string body;
  std::string location;
};

// Serves one request per connection from a handler of the request target. "/stall" keeps
// the connection open without answering.
class HTTPSServer {
 public:
  explicit HTTPSServer(std::function<Reply(const std::string&)> handler)
      : handler_(std::move(handler)), tls_(ssl::context::tls_server), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    auto now = std::chrono::system_clock::now();
    auto id = tlsid::IssueCertificate({{"localhost", "127.0.0.1"}, now - 1h, now + 24h}).value();
    tls_.use_certificate_chain(asio::buffer(id.cert_pem));
    tls_.use_private_key(asio::buffer(id.key_pem), ssl::context::pem);
    ca_file_ = (std::filesystem::temp_directory_path() / Format("update-ca-%d.pem", port())).string();
    std::ofstream(ca_file_) << id.cert_pem;
    Accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~HTTPSServer() {
    // stop ends run even while stalled connections stay open; the thread is joined before the CA
    // file is removed.
    io_.stop();
    thread_.join();
    std::filesystem::remove(ca_file_);
  }
  int port() const { return acceptor_.local_endpoint().port(); }
  std::string url(const std::string& path) const { return Format("https://localhost:%d%s", port(), path); }
  UpdateClientOptions options() const { return {.ca_file = ca_file_}; }

 private:
  void Accept() {
    // Each connection is served to completion on the single io thread before the next accept is
    // queued, so requests are handled one at a time. A stalled one does not block, because Serve
    // returns after parking it.
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      Serve(std::move(socket));
      Accept();
    });
  }
  void Serve(tcp::socket socket) {
    // The stream is heap-allocated so that a stalled one can outlive Serve inside stalled_.
    auto stream = std::make_unique<beast::ssl_stream<tcp::socket>>(std::move(socket), tls_);
    beast::error_code ec;
    stream->handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(*stream, buf, req, ec);
    if (ec) return;
    if (req.target() == "/stall") {
      // Keeping the stream alive holds the connection open with no reply, so the client waits
      // until its own timeout or cancellation.
      stalled_.push_back(std::move(stream));
      return;
    }
    Reply r = handler_(std::string(req.target()));
    // 11 is HTTP/1.1.
    http::response<http::string_body> res(static_cast<http::status>(r.status), 11);
    if (!r.location.empty()) res.set(http::field::location, r.location);
    res.body() = r.body;
    res.prepare_payload();
    http::write(*stream, res, ec);
    // Closing TLS after the one response limits each connection to a single request.
    stream->shutdown(ec);
  }

  std::function<Reply(const std::string&)> handler_;
  // io_ is declared before tls_ and acceptor_, so it is constructed first for the acceptor's
  // initializer, and port() can be called in the constructor body.
  asio::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_;
  std::string ca_file_;
  std::vector<std::unique_ptr<beast::ssl_stream<tcp::socket>>> stalled_;
  std::thread thread_;
};

// port is captured by reference and set right after construction, before any request reaches the
// handler. The rows show what the client accepts on redirect: five hops pass and a sixth is
// refused, host comparison ignores case, and a relative Location resolves against the current URL.
// A different port, a different host (even one the certificate covers), plain HTTP and user info
// are all refused.
TEST(UpdateGet, RedirectPolicy) {
  int port = 0;
  HTTPSServer server([&](const std::string& target) -> Reply {
    if (target.starts_with("/hop/")) {
      int left = std::stoi(target.substr(5));
      return left == 0 ? Reply{200, "arrived"} : Reply{302, "", Format("/hop/%d", left - 1)};
    }
    if (target == "/upper") return {301, "", Format("https://LOCALHOST:%d/ok", port)};
    if (target == "/relative") return {307, "", "ok"};
    if (target == "/other-port") return {302, "", Format("https://localhost:%d/ok", port + 1)};
    if (target == "/other-host") return {302, "", Format("https://127.0.0.1:%d/ok", port)};
    if (target == "/plain") return {302, "", Format("http://localhost:%d/ok", port)};
    if (target == "/user") return {302, "", Format("https://user@localhost:%d/ok", port)};
    if (target == "/ok") return {200, "arrived"};
    return {404, "no"};
  });
  port = server.port();
  struct Case {
    std::string path;
    std::string error;  // empty: the chain ends at a 200 "arrived"
  };
  const Case cases[] = {
      {"/hop/5", ""},
      {"/hop/6", "too many update redirects"},
      {"/upper", ""},
      {"/relative", ""},
      {"/other-port", "update redirect must stay on the configured host"},
      {"/other-host", "update redirect must stay on the configured host"},
      {"/plain", "update redirect must use HTTPS"},
      {"/user", "update redirect must not contain user info"},
  };
  for (const auto& c : cases) {
    auto res = UpdateGet(Context::Background(), server.url(c.path), server.options());
    if (c.error.empty()) {
      ASSERT_TRUE(res) << c.path << ": " << res.error().message();
      EXPECT_EQ(res->status, 200) << c.path;
      EXPECT_EQ(res->body, "arrived") << c.path;
    } else {
      ASSERT_FALSE(res) << c.path;
      EXPECT_EQ(res.error().message(), c.error) << c.path;
    }
  }
}

// A 65536-byte body is accepted and one byte more is refused. With no CA file the self-made
// certificate is not trusted. A stalled reply ends with the timeout text, and cancelling the
// context gives ErrCanceled.
TEST(UpdateGet, LimitsTrustAndCancellation) {
  HTTPSServer server([](const std::string& target) -> Reply {
    if (target == "/full") return {200, std::string(65536, 'x')};
    if (target == "/over") return {200, std::string(65537, 'x')};
    return {404, ""};
  });
  auto full = UpdateGet(Context::Background(), server.url("/full"), server.options());
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->body.size(), 65536u);
  EXPECT_FALSE(UpdateGet(Context::Background(), server.url("/over"), server.options()));

  // Our self-made certificate is in no system store.
  EXPECT_FALSE(UpdateGet(Context::Background(), server.url("/full")));

  auto opts = server.options();
  opts.timeout = 1s;
  auto stalled = UpdateGet(Context::Background(), server.url("/stall"), opts);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message(), "update check timed out");

  auto [ctx, cancel] = WithCancel(Context::Background());
  // The check runs on another thread so this one can cancel it while it waits on the stalled
  // connection.
  auto waiting = std::async(std::launch::async, [&] { return UpdateGet(ctx, server.url("/stall"), server.options()); });
  std::this_thread::sleep_for(200ms);
  cancel();
  auto cancelled = waiting.get();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
}

// A DNS server that never answers keeps a lookup waiting far longer than the check's limit;
// a cancellation must still end the check at once rather than after the lookup gave up.
TEST(UpdateGet, CancellationEndsALookupThatGetsNoAnswer) {
  asio::io_context io;
  // The socket is bound but never read, so queries sent to it queue up and are never answered.
  asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  UpdateClientOptions opts;
  // The check's DNS lookups go to the silent socket; the lookup for releases.tavrin.test gets no
  // answer.
  opts.dns_servers = Format("127.0.0.1:%d", silent.local_endpoint().port());
  opts.timeout = 60s;

  auto [ctx, cancel] = WithCancel(Context::Background());
  auto checking =
      std::async(std::launch::async, [&, ctx = ctx] { return UpdateGet(ctx, "https://releases.tavrin.test/v", opts); });
  // The question has reached the server: the lookup is under way.
  for (auto deadline = std::chrono::steady_clock::now() + 10s;
       silent.available() == 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(silent.available(), 0u);
  cancel();
  // A generous bound, far below the lookup's own retries; it only tells returning from hanging.
  ASSERT_EQ(checking.wait_for(5s), std::future_status::ready);
  auto got = checking.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().message();
}

// The handler reads status and body on the server thread at each request; they are set before each
// call, and calls run one after another.
TEST(CheckUpdate, ReadsTheReleaseDocument) {
  std::string body;
  int status = 200;
  HTTPSServer server([&](const std::string&) -> Reply { return {status, body}; });
  struct Case {
    std::string doc;
    std::string current;
    std::optional<UpdateInfo> want;  // nullopt: the check is ignored
    int status = 200;
  };
  // Versions and download URLs are trimmed and the URL scheme is lowercased, but the version text
  // is otherwise returned as given. Equal or older versions give available false with empty
  // fields. nullopt covers a non-string version, invalid semver, a non-HTTPS URL or one with user
  // info, non-JSON, a non-200 status and a current version of "dev".
  const Case cases[] = {
      {R"({"latest_version":"1.0.0","download_url":"https://dl.example/tavrin?os=windows"})", "0.2.0",
       UpdateInfo{true, "1.0.0", "https://dl.example/tavrin?os=windows"}},
      {R"({"latest_version":" v1.0.0 ","download_url":" HTTPS://dl.example/x ","notes":"x"})", "0.2.0",
       UpdateInfo{true, "v1.0.0", "https://dl.example/x"}},
      {R"({"latest_version":"v0.2.0","download_url":"https://dl.example/x"})", "0.2.0", UpdateInfo{false, "", ""}},
      {R"({"latest_version":"0.3"})", "0.2.0", UpdateInfo{true, "0.3", ""}},
      {R"({"latest_version":"0.3.0-rc1"})", "0.2.0", UpdateInfo{true, "0.3.0-rc1", ""}},
      {R"({"latest_version":"0.3.0-rc1"})", "0.3.0", UpdateInfo{false, "", ""}},
      {R"({"latest_version":"1.0.0","download_url":""})", "0.2.0", UpdateInfo{true, "1.0.0", ""}},
      // null stands for a member left out.
      {R"({"latest_version":"1.0.0","download_url":null})", "0.2.0", UpdateInfo{true, "1.0.0", ""}},
      {R"({"latest_version":"0.1.0","download_url":null})", "0.2.0", UpdateInfo{false, "", ""}},
      {R"({"latest_version":null})", "0.2.0", std::nullopt},
      {R"({"latest_version":"1.0.0","download_url":7})", "0.2.0", std::nullopt},
      {R"(["1.0.0"])", "0.2.0", std::nullopt},
      {R"({"latest_version":"latest"})", "0.2.0", std::nullopt},
      {R"({"latest_version":"1.0.0","download_url":"http://dl.example/x"})", "0.2.0", std::nullopt},
      {R"({"latest_version":"1.0.0","download_url":"https://user@dl.example/x"})", "0.2.0", std::nullopt},
      {R"({"latest_version":1})", "0.2.0", std::nullopt},
      {R"(not json)", "0.2.0", std::nullopt},
      {R"({"latest_version":"1.0.0"})", "0.2.0", std::nullopt, 404},
      {R"({"latest_version":"1.0.0"})", "dev", std::nullopt},
  };
  for (const auto& c : cases) {
    body = c.doc;
    status = c.status;
    auto got = checkUpdate(Context::Background(), server.url("/api/v1/version"), c.current, server.options());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.doc;
    if (!got) continue;
    EXPECT_EQ(got->available, c.want->available) << c.doc;
    EXPECT_EQ(got->version, c.want->version) << c.doc;
    EXPECT_EQ(got->download_url, c.want->download_url) << c.doc;
  }
}

// The first check must come without waiting for an interval. stored is read after join, which
// orders it after the loop's writes; a count of 1 shows no second check ran before the cancel.
TEST(UpdateCheckerLoop, ChecksAtOnceAndEndsWithItsContext) {
  HTTPSServer server([](const std::string&) -> Reply { return {200, R"({"latest_version":"9.0.0"})"}; });
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<UpdateInfo> first;
  int stored = 0;
  std::thread loop([&, ctx = ctx] {
    updateCheckerLoop(ctx, server.url("/v"), "0.2.0", [&](const UpdateInfo& info) {
      // Only the first result goes to the promise; a second set_value on a std::promise throws.
      if (stored++ == 0) first.set_value(info);
    }, server.options());
  });
  UpdateInfo info = first.get_future().get();
  cancel();
  loop.join();
  EXPECT_TRUE(info.available);
  EXPECT_EQ(info.version, "9.0.0");
  EXPECT_EQ(stored, 1);
}

}  // namespace
}  // namespace tavrin::client
