// The list and ping endpoints over a fake daemon: the reply bodies as clients decode them.
#include "localapi/endpoints.h"
#include "localapi/ping.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::localapi {
namespace {

// The fake returns whatever lists a test fills in. WireGuard fails when wgError is set.
// ResolvePeer knows only "lo", which it maps to 127.0.0.1.
class fakeBackend : public Backend {
 public:
  StatusView Status() override { return {}; }
  json::Value::Array Peers() override { return peers; }
  json::Value::Array Routes() override { return routes; }
  Result<std::vector<engine::PeerStatus>> WireGuard() override {
    if (wgError) return Fail(*wgError);
    return wg;
  }
  std::optional<std::string> ResolvePeer(const std::string& target) override {
    if (target == "lo") return std::string("127.0.0.1");
    return std::nullopt;
  }
  MetricsView Metrics() override { return {}; }
  void Connect() override {}
  void Disconnect() override {}
  void Shutdown() override {}

  json::Value::Array peers, routes;
  std::vector<engine::PeerStatus> wg;
  std::optional<std::string> wgError;
};

// The route must match path exactly, and its handler gets a fresh request holding body. A missing
// route records a test failure and returns an empty Reply.
Reply call(const std::vector<Route>& routes, const std::string& path, const std::string& body = "") {
  for (const Route& r : routes) {
    Request req;
    req.body() = body;
    if (r.path == path) return r.handler(req);
  }
  ADD_FAILURE() << "no route " << path;
  return {};
}

TEST(Endpoints, ListReplies) {
  struct Case {
    const char* name;
    std::string path;
    std::function<void(fakeBackend&)> setup;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"no peers is an empty list, not null", "/peers", [](fakeBackend&) {}, 200, "[]\n"},
      {"peer rows keep their member order", "/peers",
       [](fakeBackend& b) { b.peers.push_back(json::Value::Object().Set("name", "b").Set("ip", "100.64.0.3")); },
       200, "[{\"name\":\"b\",\"ip\":\"100.64.0.3\"}]\n"},
      {"route rows as given", "/routes",
       [](fakeBackend& b) { b.routes.push_back(json::Value::Object().Set("prefix", "100.64.0.0/10")); }, 200,
       "[{\"prefix\":\"100.64.0.0/10\"}]\n"},
      {"no engine peers is an empty list", "/wg", [](fakeBackend&) {}, 200, "[]\n"},
      {"WireGuard rows with sorted keys and the handshake flag from its time", "/wg",
       [](fakeBackend& b) {
         // The fields are positional: key, endpoint, handshake time, then 5 and 6, which the body
         // reports as tx_bytes and rx_bytes. A non-zero time makes handshake true. The JSON keys
         // come out sorted.
         b.wg = {{"ab12", "10.99.0.2:41641", 1700000000, 5, 6}, {"cd34", "", 0, 0, 0}};
       },
       200,
       "[{\"endpoint\":\"10.99.0.2:41641\",\"handshake\":true,\"handshake_sec\":1700000000,\"public_key\":\"ab12\","
       "\"rx_bytes\":6,\"tx_bytes\":5},"
       "{\"endpoint\":\"\",\"handshake\":false,\"handshake_sec\":0,\"public_key\":\"cd34\",\"rx_bytes\":0,"
       "\"tx_bytes\":0}]\n"},
      {"no engine is a server error", "/wg",
       [](fakeBackend& b) { b.wgError = "WireGuard engine unavailable"; }, 500,
       "{\"error\":\"WireGuard engine unavailable\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeBackend backend;
    c.setup(backend);
    // The routes are rebuilt for each case because each case sets up its own backend.
    Reply r = call(Endpoints(backend, std::chrono::steady_clock::now()), c.path);
    EXPECT_EQ(r.response.result_int(), c.status);
    EXPECT_EQ(r.response.body(), c.body);
  }
}

TEST(Endpoints, PingBodiesAndTargets) {
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string reply;
  };
  // Anything that is not an object with a text target is answered with 400. JSON null reads as an
  // empty target and gets 404. Only the first JSON value in the body is read.
  const std::vector<Case> cases = {
      {"empty body", "", 400, "{\"error\":\"invalid body\"}\n"},
      {"malformed", "{\"target\":", 400, "{\"error\":\"invalid body\"}\n"},
      {"not an object", "[\"lo\"]", 400, "{\"error\":\"invalid body\"}\n"},
      {"target not a text", "{\"target\":5}", 400, "{\"error\":\"invalid body\"}\n"},
      {"unknown target echoed back", "{\"target\":\"10.0.0.1\"}", 404,
       "{\"error\":\"unknown peer\",\"success\":false,\"target\":\"10.0.0.1\"}\n"},
      {"null names the empty target", "null", 404,
       "{\"error\":\"unknown peer\",\"success\":false,\"target\":\"\"}\n"},
      {"only the first value is read", "{\"target\":\"nope\",\"x\":1} {\"target\":\"lo\"}", 404,
       "{\"error\":\"unknown peer\",\"success\":false,\"target\":\"nope\"}\n"},
  };
  fakeBackend backend;
  // The routes are built once because these cases never change the backend.
  const auto routes = Endpoints(backend, std::chrono::steady_clock::now());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = call(routes, "/ping", c.body);
    EXPECT_EQ(r.response.result_int(), c.status);
    EXPECT_EQ(r.response.body(), c.reply);
  }
}

// A real echo over loopback (raw sockets: run as root): the reply names the resolved address.
TEST(Endpoints, PingAnswersWithTheResolvedAddress) {
  fakeBackend backend;
  Reply r = call(Endpoints(backend, std::chrono::steady_clock::now()), "/ping", "{\"target\":\"lo\"} trailing");
  EXPECT_EQ(r.response.result_int(), 200u);
  const std::string& body = r.response.body();
  // The round-trip time varies, so only the body's start and end are checked.
  EXPECT_EQ(body.rfind("{\"rtt_ms\":", 0), 0u) << body;
  EXPECT_NE(body.find(",\"success\":true,\"target\":\"127.0.0.1\"}\n"), std::string::npos) << body;
}

TEST(Ping, EchoMessages) {
  const uint8_t data[] = {'t', 'a', 'v', 'r', 'i', 'n'};
  // The message is an 8-byte header plus 6 data bytes, 14 in all, and starts with type 8 and code
  // 0.
  auto req = EchoRequest(0x1234, 0xfffe, data);
  ASSERT_EQ(req.size(), 14u);
  EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 2), (std::vector<uint8_t>{8, 0}));
  // The one's-complement sum over a message with its checksum in place is all ones.
  uint32_t sum = 0;
  // The message length is even, so pairing bytes into big-endian words never reads past the end.
  // Carries are then folded back into the low 16 bits.
  for (size_t i = 0; i < req.size(); i += 2) sum += uint32_t(req[i]) << 8 | req[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  EXPECT_EQ(sum, 0xffffu);

  struct Case {
    std::vector<uint8_t> msg;
    bool match;
  };
  // A match needs type 0, the same identifier and sequence in bytes 4 to 7, and at least 8 bytes.
  // Extra data is allowed.
  const std::vector<Case> cases = {
      {{0, 0, 0, 0, 0x12, 0x34, 0xff, 0xfe}, true},
      {{0, 0, 0, 0, 0x12, 0x34, 0xff, 0xfe, 't'}, true},
      {{8, 0, 0, 0, 0x12, 0x34, 0xff, 0xfe}, false},   // our own request
      {{3, 1, 0, 0, 0x12, 0x34, 0xff, 0xfe}, false},   // unreachable
      {{0, 0, 0, 0, 0x12, 0x35, 0xff, 0xfe}, false},   // another identifier
      {{0, 0, 0, 0, 0x12, 0x34, 0xff, 0xff}, false},   // another sequence
      {{0, 0, 0, 0, 0x12, 0x34, 0xff}, false},         // cut short
  };
  for (const Case& c : cases) EXPECT_EQ(IsEchoReply(c.msg, 0x1234, 0xfffe), c.match) << ::testing::PrintToString(c.msg);

  // PingICMP accepts only literal addresses, so a host name is rejected before anything is sent.
  auto bad = PingICMP("mesh-host", std::chrono::seconds(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid address \"mesh-host\"");
}

}  // namespace
}  // namespace tavrin::localapi
