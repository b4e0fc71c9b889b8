// The list endpoints over a fake daemon: the reply bodies as clients decode them.
#include "localapi/endpoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavrin::localapi {
namespace {

class fakeBackend : public Backend {
 public:
  StatusView Status() override { return {}; }
  json::Value::Array Peers() override { return peers; }
  json::Value::Array Routes() override { return routes; }
  Result<std::vector<engine::PeerStatus>> WireGuard() override {
    if (wgError) return Fail(*wgError);
    return wg;
  }
  void Connect() override {}
  void Disconnect() override {}
  void Shutdown() override {}

  json::Value::Array peers, routes;
  std::vector<engine::PeerStatus> wg;
  std::optional<std::string> wgError;
};

Reply get(const std::vector<Route>& routes, const std::string& path) {
  for (const Route& r : routes) {
    if (r.path == path) return r.handler(Request{});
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
    Reply r = get(Endpoints(backend, std::chrono::steady_clock::now()), c.path);
    EXPECT_EQ(r.response.result_int(), c.status);
    EXPECT_EQ(r.response.body(), c.body);
  }
}

}  // namespace
}  // namespace tavrin::localapi
