#include "localapi/server.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <thread>

#include "localapi/client.h"
#include "support/descriptor_shortage.h"
#include "support/http_edges.h"

namespace tavrin::localapi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using local = asio::local::stream_protocol;

// A server on a fresh socket path with one GET route, served on its own thread.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("la-server-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                       "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    path = (dir / "sub" / "tavrin.sock").string();
  }
  void TearDown() override {
    stop();
    fs::remove_all(dir);
  }
  std::vector<Route> routes() {
    return {{"/status", "GET",
             [](const Request&) {
               return Reply{RespondJSON(http::status::ok, json::Value::Map().Set("ok", true)), {}};
             }},
            {"/down", "POST", [](const Request&) {
               return Reply{RespondJSON(http::status::ok, json::Value::Map().Set("ok", true)), {}};
             }}};
  }
  void start(ServerLimits limits = {}) {
    auto made = NewLocalAPIWithRoutes(routes(), path, SocketOwner{}, limits);
    ASSERT_TRUE(made) << made.error().message();
    api = std::move(*made);
    serving = std::jthread([this] { served = api->Serve(); });
  }
  void stop() {
    if (!api) return;
    api->Close();
    serving.join();
    api.reset();
  }
  // Everything the server sends on a raw connection until it closes it.
  static std::string drain(local::socket& s) {
    std::string got;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(got), ec);
    return got;
  }

  fs::path dir;
  std::string path;
  std::unique_ptr<LocalAPI> api;
  std::jthread serving;
  Status served;
  asio::io_context ioc;
};

TEST_F(ServerTest, ServesOnAPrivateSocketAndRemovesItOnClose) {
  start();
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir / "sub").permissions() & fs::perms::all, fs::perms(0755));
  auto reply = Call(path, "GET", "/status");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, "{\"ok\":true}\n");
  stop();
  EXPECT_FALSE(fs::exists(path));
  ASSERT_FALSE(served);
  EXPECT_TRUE(Is(served.error(), ErrServerClosed));
}

TEST_F(ServerTest, StaleSocketIsReplacedButALiveOneIsLeftAlone) {
  fs::create_directories(dir / "sub");
  {
    // What a crashed daemon leaves: a socket file nobody listens on.
    local::acceptor stale(ioc, local::endpoint(path));
  }
  ASSERT_TRUE(fs::is_socket(path));
  start();

  auto second = NewLocalAPIWithRoutes(routes(), path, SocketOwner{});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("listen on control socket " + path + " (is another tavrin running?)"),
            std::string::npos)
      << second.error().message();
  auto reply = Call(path, "GET", "/status");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200u);
}

TEST_F(ServerTest, KeepAliveConnectionServesRequestsInTurn) {
  start();
  local::socket s(ioc);
  s.connect(local::endpoint(path));
  asio::write(s, asio::buffer(std::string("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                          "GET /nope HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
  const std::string got = drain(s);
  EXPECT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 404 Not Found"), std::string::npos) << got;
}

TEST_F(ServerTest, SilentOrOversizedClientsAreCutOff) {
  ServerLimits limits;
  limits.readTimeout = std::chrono::milliseconds(200);
  limits.headerLimit = 1024;
  start(limits);

  local::socket silent(ioc);
  silent.connect(local::endpoint(path));
  EXPECT_EQ(drain(silent), "");  // returns once the server gives up on it

  local::socket big(ioc);
  big.connect(local::endpoint(path));
  boost::system::error_code ec;
  asio::write(big, asio::buffer("GET /status HTTP/1.1\r\nX-Pad: " + std::string(4096, 'a') + "\r\n\r\n"), ec);
  EXPECT_EQ(drain(big).find("200 OK"), std::string::npos);
}

// Each request gets its refusal on a connection of its own, the connection ending with it.
TEST_F(ServerTest, RequestsItCannotServeAreAnsweredNotDropped) {
  start();
  for (const auto& c : tavrin::testing::EdgeRequests("localhost", "", ServerLimits{}.bodyLimit, "/down")) {
    SCOPED_TRACE(c.name);
    local::socket s(ioc);
    s.connect(local::endpoint(path));
    const auto reply = tavrin::testing::SplitReply(tavrin::testing::RawExchange(s, c.bytes));
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << reply.head;
    EXPECT_NE(reply.head.find("\r\nConnection: close\r\n"), std::string::npos) << reply.head;
    EXPECT_EQ(reply.body, c.reason.empty() ? "" : "{\"error\":\"" + c.reason + "\"}\n");
    if (c.status == 405) {
      EXPECT_NE(reply.head.find("\r\nAllow: POST\r\n"), std::string::npos) << reply.head;
    }
  }
}

size_t openDescriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST_F(ServerTest, FinishedConnectionsGiveTheirDescriptorsBack) {
  const size_t before = openDescriptors();
  start();
  for (int i = 0; i < 50; i++) {
    auto reply = Call(path, "GET", "/status");
    ASSERT_TRUE(reply) << reply.error().message();
  }
  // A connection's descriptors go with its task; at most the last few tasks are still ending.
  EXPECT_LT(openDescriptors(), before + 20);
  stop();
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ServerTest, CloseEndsOpenConnections) {
  start();  // default read timeout: far longer than the test
  local::socket idle(ioc);
  idle.connect(local::endpoint(path));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted and waiting for a request
  stop();
  EXPECT_EQ(drain(idle), "");
}

// A client that has sent its request and waits, at most a few seconds, for what comes back.
struct WaitingClient {
  explicit WaitingClient(asio::io_context& ioc) : sock(ioc) {
    sock.open();  // its descriptor is taken before the shortage begins
    timeval limit{5, 0};
    ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  void send(const std::string& path) {
    sock.connect(local::endpoint(path));
    asio::write(sock, asio::buffer(std::string("GET /status HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")));
  }
  // What the server sent before closing; an error when it neither answered nor closed.
  Result<std::string> reply() {
    std::string got;
    boost::system::error_code ec;
    asio::read(sock, asio::dynamic_buffer(got), ec);
    if (ec && ec != asio::error::eof && ec != asio::error::connection_reset) return Fail(ec.message());
    return got;
  }
  local::socket sock;
};

TEST_F(ServerTest, OutOfDescriptorsDelaysClientsAndTheServerRecovers) {
  start();
  // Served and reaped connections before the shortage (see DescriptorShortage).
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Call(path, "GET", "/status"));
  fakes::DescriptorShortage shortage;
  std::vector<std::unique_ptr<WaitingClient>> clients;
  for (int i = 0; i < 4; i++) clients.push_back(std::make_unique<WaitingClient>(ioc));
  ASSERT_GT(shortage.Fill(), 0u);
  for (auto& c : clients) c->send(path);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server meets the shortage
  shortage.Free(1000);
  for (auto& c : clients) {
    auto got = c->reply();
    ASSERT_TRUE(got) << "a client queued during the shortage was never answered: " << got.error().message();
    EXPECT_NE(got->find("HTTP/1.1 200 OK"), std::string::npos) << *got;
  }
  auto reply = Call(path, "GET", "/status");
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->status, 200u);
}

}  // namespace
}  // namespace tavrin::localapi
