/*
 * Exercises the desktop panel's loopback-only listener, its HTTP server and its command entry
 * point over real sockets. RunningPanel binds a listener, builds a handler with fixed secrets and
 * a daemon API whose calls fail, and runs Serve on its own thread until Close. connectTo and
 * roundTrip then speak HTTP/1.1 to the panel with Boost.Beast. The server tests cover keep-alive
 * with Host checks, HEAD framing, stalled headers, malformed requests and descriptor exhaustion,
 * each against a fresh panel on an ephemeral port.
 */
#include "desktop/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "desktop/command.h"
#include "support/descriptor_shortage.h"
#include "support/http_edges.h"

namespace tavrin::desktop {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Fixed secrets let the tests search served pages for them; the page test expects the token in the
// body of /.
const std::string kToken = "tok_0123456789abcdefghijklmnopqrstuvwxyzABCDE";
const std::string kNonce = "non_0123456789abcdefghijklmnopqrstuvwxyzABCDE";

// Both request callbacks fail with the same message, and the socket path names a file that does
// not exist. The /api/status and /api/info bodies checked below echo these values.
DaemonApi noDaemon() {
  return {[](const std::string&) -> Result<std::string> { return Fail(std::string("no daemon in this test")); },
          [](const std::string&, const std::string&) -> Result<std::string> {
            return Fail(std::string("no daemon in this test"));
          },
          [] { return std::string("/nonexistent/tavrin.sock"); }};
}

// A panel serving on a loopback port for the length of a test.
struct RunningPanel {
  // Construction order matters: server is set first, handler is built from the server's origin,
  // and the thread starts last because it reads both.
  std::unique_ptr<PanelServer> server;
  std::optional<DesktopHandler> handler;
  // Written by the serving thread when Serve returns, so it can be read only after that thread is
  // joined.
  Status served;
  // Declared last, so it is destroyed first. Its destructor joins after the destructor body has
  // called Close, which is what lets Serve return, and before handler and server are destroyed.
  std::jthread thread;

  explicit RunningPanel(const std::string& listen) {
    auto s = listenDesktopLoopback(listen);
    // On a failed listen, server stays null. Tests check panel.server before using it, and the
    // destructor then skips Close.
    if (!s) {
      ADD_FAILURE() << s.error().message();
      return;
    }
    server = std::move(*s);
    auto h = newDesktopHandlerWithSecrets(server->Origin(), kToken, kNonce, noDaemon());
    EXPECT_TRUE(h) << h.error().message();
    handler.emplace(std::move(*h));
    // Captures this; the thread reads server and handler through it for as long as Serve runs.
    thread = std::jthread([this] { served = server->Serve(*handler); });
  }
  ~RunningPanel() {
    if (server) server->Close();
  }
  std::string hostPort() const { return server->Origin().substr(std::string("http://").size()); }
};

tcp::socket connectTo(asio::io_context& ioc, const std::string& hostPort) {
  // rfind finds the port separator even after a bracketed IPv6 host. For example, [::1]:40001
  // splits into [::1] and 40001, and the brackets are then removed for the resolver.
  const size_t colon = hostPort.rfind(':');
  tcp::resolver resolver(ioc);
  std::string host = hostPort.substr(0, colon);
  if (host.front() == '[') host = host.substr(1, host.size() - 2);
  tcp::socket sock(ioc);
  asio::connect(sock, resolver.resolve(host, hostPort.substr(colon + 1)));
  return sock;
}

http::response<http::string_body> roundTrip(tcp::socket& sock, beast::flat_buffer& buf, const std::string& target,
                                            const std::string& host) {
  // 11 is Beast's encoding of HTTP/1.1. No Connection header is set, so the connection stays open
  // for the next round trip.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host);
  http::write(sock, req);
  http::response<http::string_body> res;
  // The caller owns buf and passes it to every call because a read may pull in bytes past this
  // response; reusing it keeps those bytes for the next read.
  http::read(sock, buf, res);
  return res;
}

TEST(DesktopListener, OnlyLoopbackAddresses) {
  const std::string mustBeLoopback = "desktop panel must listen on a loopback address";
  struct Case {
    std::string listen;
    std::string error;  // exact, or "*" for any failure
  };
  // The first four rows parse but are not loopback and must give that exact reason. The last three
  // fail for other reasons (no port, a port above 65535, a name under the reserved .invalid
  // domain), and their text is not pinned.
  const Case cases[] = {
      {"0.0.0.0:0", mustBeLoopback},
      {"[::]:0", mustBeLoopback},
      {":0", mustBeLoopback},
      {"192.0.2.1:0", mustBeLoopback},
      {"127.0.0.1", "*"},
      {"127.0.0.1:99999", "*"},
      {"no-such-host.invalid:0", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listen);
    auto s = listenDesktopLoopback(c.listen);
    ASSERT_FALSE(s);
    if (c.error != "*") {
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

TEST(DesktopListener, OriginShowsTheBoundAddress) {
  // Port 0 asks for an ephemeral port on whichever loopback address localhost resolves to, so both
  // the IPv4 and the IPv6 form are accepted below.
  auto local = listenDesktopLoopback("localhost:0");
  ASSERT_TRUE(local) << local.error().message();
  const std::string origin = (*local)->Origin();
  EXPECT_TRUE(origin.starts_with("http://127.") || origin.starts_with("http://[::1]:")) << origin;
  // The origin must carry the port the system picked, not the 0 that was asked for.
  EXPECT_FALSE(origin.ends_with(":0"));

  // The port in use cannot be taken a second time.
  auto again = listenDesktopLoopback(origin.substr(7));
  EXPECT_FALSE(again);

  auto v6 = listenDesktopLoopback("[::1]:0");
  // Skips rather than fails on a host with no IPv6 loopback; the IPv4 checks above have already
  // run.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().message();
  EXPECT_THAT((*v6)->Origin(), StartsWith("http://[::1]:"));
}

TEST(DesktopServer, ServesThePanelOverLoopback) {
  RunningPanel panel("127.0.0.1:0");
  ASSERT_TRUE(panel.server);
  asio::io_context ioc;
  tcp::socket sock = connectTo(ioc, panel.hostPort());
  beast::flat_buffer buf;
  // Several requests on one kept-alive connection, the foreign Host among them.
  auto page = roundTrip(sock, buf, "/", panel.hostPort());
  EXPECT_EQ(page.result(), http::status::ok);
  EXPECT_THAT(page.body(), HasSubstr(kToken));
  // Same port, but the host is named localhost instead of the bound address. It is refused with
  // 403, and the connection still serves the requests that follow.
  auto foreign = roundTrip(sock, buf, "/api/info", "localhost" + panel.hostPort().substr(panel.hostPort().rfind(':')));
  EXPECT_EQ(foreign.result(), http::status::forbidden);
  auto status = roundTrip(sock, buf, "/api/status", panel.hostPort());
  EXPECT_EQ(status.result(), http::status::ok);
  // The status body reports the failure text from noDaemon alongside disconnected flags.
  EXPECT_EQ(status.body(),
            "{\"daemon\":false,\"data\":{\"connected\":false,\"daemon\":false},\"error\":\"no daemon in this test\"}\n");

  // A HEAD reply has the page's length but no body, so the next reply on the connection
  // is read from where it starts.
  http::request<http::empty_body> head{http::verb::head, "/", 11};
  head.set(http::field::host, panel.hostPort());
  http::write(sock, head);
  http::response_parser<http::empty_body> headReply;
  // skip(true) tells the parser that this reply has no body despite its Content-Length, as a HEAD
  // reply requires. Without it, the read would wait for page-length bytes and swallow the next
  // reply.
  headReply.skip(true);
  http::read(sock, buf, headReply);
  EXPECT_EQ(headReply.get().result(), http::status::ok);
  // The HEAD reply must announce the same length as the GET body read earlier on this connection.
  EXPECT_EQ(headReply.get()[http::field::content_length], std::to_string(page.body().size()));
  auto info = roundTrip(sock, buf, "/api/info", panel.hostPort());
  EXPECT_EQ(info.result(), http::status::ok);
  EXPECT_THAT(info.body(), HasSubstr("\"socket\":\"/nonexistent/tavrin.sock\""));

  panel.server->Close();
  panel.thread.join();
  // Serve reports a Close as an ErrPanelClosed error, not as success; join must come first so
  // served is fully written.
  ASSERT_FALSE(panel.served);
  EXPECT_TRUE(Is(panel.served.error(), ErrPanelClosed));
}

// A client that never finishes its headers is dropped, so it cannot hold a connection open.
TEST(DesktopServer, DropsConnectionsThatStallInTheirHeaders) {
  RunningPanel panel("127.0.0.1:0");
  ASSERT_TRUE(panel.server);
  asio::io_context ioc;
  tcp::socket sock = connectTo(ioc, panel.hostPort());
  asio::write(sock, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: ") + panel.hostPort() + "\r\n"));
  // Bounded wait for the server's close; the limit itself is the server's (5 s).
  timeval bound{30, 0};
  ASSERT_EQ(::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound), 0);
  char byte;
  boost::system::error_code ec;
  // Zero bytes with eof means the server closed the connection; running out the 30 s bound would
  // show as a different error code instead.
  const size_t n = sock.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(ec, asio::error::eof) << ec.message();
}

// Each request gets its refusal on a connection of its own, the connection ending with it.
TEST(DesktopServer, RequestsItCannotServeAreAnsweredNotDropped) {
  RunningPanel panel("127.0.0.1:0");
  ASSERT_TRUE(panel.server);
  asio::io_context ioc;
  // Each case carries the raw bytes to send, the expected status and the reason text expected as
  // the body, if any.
  for (const auto& c : tavrin::testing::EdgeRequests(panel.hostPort(), "", 64 * 1024, "/api/down")) {
    SCOPED_TRACE(c.name);
    tcp::socket sock = connectTo(ioc, panel.hostPort());
    const auto reply = tavrin::testing::SplitReply(tavrin::testing::RawExchange(sock, c.bytes));
    EXPECT_THAT(reply.head, StartsWith("HTTP/1.1 " + std::to_string(c.status) + " "));
    EXPECT_THAT(reply.head, HasSubstr("\r\nConnection: close\r\n"));
    // An empty reason means the refusal has no body; otherwise the body is the reason followed by
    // a newline.
    EXPECT_EQ(reply.body, c.reason.empty() ? "" : c.reason + "\n");
  }
}

// Browsers that connect while the process is out of descriptors wait, and are served once
// descriptors return; the panel neither stops accepting nor dies.
TEST(DesktopServer, OutOfDescriptorsDelaysBrowsersAndThePanelRecovers) {
  RunningPanel panel("127.0.0.1:0");
  ASSERT_TRUE(panel.server);
  asio::io_context ioc;
  const std::string hostPort = panel.hostPort();
  const size_t colon = hostPort.rfind(':');
  // Connects made during the shortage use this endpoint on sockets opened beforehand. connectTo
  // would need a fresh descriptor to create its socket.
  const tcp::endpoint at(asio::ip::make_address(hostPort.substr(0, colon)),
                         static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
  {
    tcp::socket first = connectTo(ioc, hostPort);
    beast::flat_buffer buf;
    // Proves the panel serves before the shortage, so a later failure is due to the shortage
    // itself.
    ASSERT_EQ(roundTrip(first, buf, "/api/info", hostPort).result(), http::status::ok);
  }
  fakes::DescriptorShortage shortage;
  std::vector<tcp::socket> browsers;
  for (int i = 0; i < 3; i++) {
    browsers.emplace_back(ioc);
    browsers.back().open(tcp::v4());  // taken before the shortage begins
    timeval bound{5, 0};
    ::setsockopt(browsers.back().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  }
  // Fill reports how many descriptors it took; zero would mean no shortage was created.
  ASSERT_GT(shortage.Fill(), 0u);
  for (auto& b : browsers) {
    // The connect completes in the listen backlog even though the panel cannot accept the
    // connection yet, so the request waits there.
    b.connect(at);
    asio::write(b, asio::buffer("GET /api/info HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n"));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the panel meets the shortage
  // After descriptors are released, each queued browser must be accepted and answered within its 5
  // s receive bound.
  shortage.Free(1000);
  for (auto& b : browsers) {
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    boost::system::error_code ec;
    http::read(b, buf, res, ec);
    ASSERT_FALSE(ec) << "a browser queued during the shortage was never answered: " << ec.message();
    EXPECT_EQ(res.result(), http::status::ok);
  }
  // A fresh connection after recovery shows the listener is still accepting.
  tcp::socket after = connectTo(ioc, hostPort);
  beast::flat_buffer buf;
  EXPECT_EQ(roundTrip(after, buf, "/api/info", hostPort).result(), http::status::ok);
}

TEST(DesktopCommand, RefusesBadFlagsAndNonLoopbackListeners) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderrStart;
  };
  // Flag errors and --help exit with 2, and listener failures exit with 1 with the full error
  // line. stderr is matched by prefix only.
  const Case cases[] = {
      {{"--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"--help"}, 2, "Usage of desktop:"},
      {{"--listen", "0.0.0.0:0", "--no-open"}, 1,
       "Error: cannot start desktop panel on 0.0.0.0:0: desktop panel must listen on a loopback address\n"},
      {{"--listen=192.0.2.1:38524", "--no-open"}, 1,
       "Error: cannot start desktop panel on 192.0.2.1:38524: desktop panel must listen on a loopback address\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ::testing::internal::CaptureStderr();
    // noDaemon keeps the command from reaching a real daemon; each row fails before anything would
    // be served.
    const int status = cmdDesktop(c.args, noDaemon());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    EXPECT_THAT(err, StartsWith(c.stderrStart));
  }
}

}  // namespace
}  // namespace tavrin::desktop
