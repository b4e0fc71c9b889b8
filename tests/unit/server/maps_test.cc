// Network maps spliced from pieces shared by every node, and the indexes that find a session's
// node and a free address.
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/status.h"
#include "crypto/keys.h"
#include "store.h"

namespace tavrin::devcontrol {
namespace {

// The single auth key that every Store here is configured with and every Join presents.
constexpr char kKey[] = "tvk-maps-test";

Registration Join(Store& store, const std::string& name, const std::string& node_key = "") {
  v1::RegisterNodeRequest req;
  req.set_node_key(node_key.empty() ? Base64Encode(crypto::GenerateKeyPair().value().PublicKey) : node_key);
  req.set_hostname(name);
  req.set_auth_key(kKey);
  req.add_advertised_routes("10.1.0.0/24");
  auto reg = store.Register(req);
  EXPECT_TRUE(reg) << reg.error().message();
  return reg.value();
}

// Keeps the map's own order, so comparing lists checks order as well as membership.
std::vector<std::string> PeerIds(const v1::NetmapResponse& map) {
  std::vector<std::string> ids;
  for (const auto& p : map.peers()) ids.push_back(p.id());
  return ids;
}

// Five nodes: b's advertised route is approved, d is expired, and a single-rule enforced policy is
// set.
TEST(NetworkMaps, EachNodeSeesEveryUsablePeerButItself) {
  Store store({.auth_keys = {kKey}});
  std::vector<Registration> nodes;
  for (const char* name : {"a", "b", "c", "d", "e"}) nodes.push_back(Join(store, name));
  ASSERT_TRUE(store.ChangeRoutes("b", {"10.1.0.0/24"}, true));
  ASSERT_TRUE(store.Expire("d"));
  Policy policy{.enforced = true};
  policy.rules.emplace_back().add_src_ips("100.64.0.0/10");
  ASSERT_TRUE(store.SetPolicy(policy));

  // Peers in id order, without d (expired); the first, a middle and the last entry each cut out.
  std::vector<std::string> usable;
  // usable is every node but d, in the order Nodes() returns. Each map then drops only its own
  // node, so a sees b, c, e and even d gets a map, listing a, b, c, e.
  for (const auto& n : store.Nodes()) {
    if (n.id != nodes[3].node.id) usable.push_back(n.id);
  }
  for (const auto& reg : nodes) {
    SCOPED_TRACE(reg.node.hostname);
    auto map = store.Netmap(reg.node.id);
    ASSERT_TRUE(map) << map.error().message();
    std::vector<std::string> want = usable;
    std::erase(want, reg.node.id);
    EXPECT_EQ(PeerIds(*map), want);
    // The self entry must equal the node's standalone view byte for byte.
    EXPECT_EQ(map->self().SerializeAsString(), store.NodeView(reg.node.id)->SerializeAsString());
    EXPECT_EQ(map->dns_config().base_domain(), "mesh.internal");
    ASSERT_EQ(map->filter_rules_size(), 1);
    EXPECT_TRUE(map->policy_enforced());
    // The spliced bytes are the message's own serialization, not merely something that parses.
    EXPECT_EQ(store.Maps()->For(reg.node.id)->Bytes(), map->SerializeAsString());
  }
  // From a's side, peer b must carry exactly the one route approved for it.
  const auto a_map = store.Netmap(nodes[0].node.id).value();
  const v1::Node* b = nullptr;
  for (const auto& p : a_map.peers()) {
    if (p.id() == nodes[1].node.id) b = &p;
  }
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->approved_routes_size(), 1);
  // An unknown node id gives NotFound rather than an empty map.
  EXPECT_EQ(CodeOf(ErrOf(store.Netmap("nobody"))), StatusCode::NotFound);
}

TEST(NetworkMaps, OnlyMapsAChangeTouchesDiffer) {
  Store store({.auth_keys = {kKey}});
  auto a = Join(store, "a");
  auto b = Join(store, "b");
  auto hidden = Join(store, "hidden");
  ASSERT_TRUE(store.Expire("hidden"));
  // before is a snapshot kept while the store moves on, so later snapshots are compared entry by
  // entry against it.
  auto before = store.Maps();

  // The expired node is no one's peer: only its own map moves.
  ASSERT_TRUE(store.UpdateEndpoints(hidden.node.id, {"192.0.2.1:41641"}));
  auto after = store.Maps();
  EXPECT_GT(after->version(), before->version());
  EXPECT_TRUE(after->For(a.node.id) == before->For(a.node.id));
  EXPECT_TRUE(after->For(b.node.id) == before->For(b.node.id));
  EXPECT_TRUE(after->For(hidden.node.id) != before->For(hidden.node.id));

  // A peer's change moves every other map.
  ASSERT_TRUE(store.UpdateEndpoints(b.node.id, {"192.0.2.2:41641"}));
  auto moved = store.Maps();
  // b's new endpoints change a's map and hidden's too: hidden is no one's peer, but its own map
  // still lists b.
  EXPECT_TRUE(moved->For(a.node.id) != after->For(a.node.id));
  EXPECT_TRUE(moved->For(hidden.node.id) != after->For(hidden.node.id));
}

// Re-joining with the same node key keeps the address and issues a new session; Revoke and Remove
// must both be reflected in Authenticate.
TEST(StoreIndexes, SessionsAndAddressesFollowEveryChange) {
  Store store({.auth_keys = {kKey}});
  std::string a_key = Base64Encode(crypto::GenerateKeyPair().value().PublicKey);
  auto a = Join(store, "a", a_key);
  auto b = Join(store, "b");
  auto c = Join(store, "c");

  struct Case {
    const char* what;
    std::string token, node_id;
    StatusCode want;
  };
  auto check = [&](const std::vector<Case>& cases) {
    for (const auto& k : cases) {
      auto got = store.Authenticate(k.token, k.node_id);
      EXPECT_EQ(got ? StatusCode::OK : CodeOf(got.error()), k.want) << k.what;
    }
  };
  auto again = Join(store, "a", a_key);
  EXPECT_EQ(again.node.ipv4, a.node.ipv4);
  ASSERT_TRUE(store.Revoke("b"));
  // Authenticate checks both the token and that it belongs to node_id: a's valid token presented
  // for c gives PermissionDenied, not Unauthenticated.
  check({{"a's replaced session", a.session_token, a.node.id, StatusCode::Unauthenticated},
         {"a's new session", again.session_token, a.node.id, StatusCode::OK},
         {"a's session for c", again.session_token, c.node.id, StatusCode::PermissionDenied},
         {"b's revoked session", b.session_token, b.node.id, StatusCode::Unauthenticated},
         {"c", c.session_token, c.node.id, StatusCode::OK}});

  // A removed node's address is the lowest free one again; then the range goes on past c.
  ASSERT_TRUE(store.Remove("b"));
  check({{"removed b", b.session_token, b.node.id, StatusCode::Unauthenticated}});
  // Worked through: a has .1, b had .2, c has .3; d takes the freed .2, so e gets .4.
  EXPECT_EQ(Join(store, "d").node.ipv4, b.node.ipv4);
  auto e = Join(store, "e");
  EXPECT_EQ(e.node.ipv4, "100.64.0.4");
  EXPECT_EQ(c.node.ipv4, "100.64.0.3");
  check({{"e", e.session_token, e.node.id, StatusCode::OK}});
}

}  // namespace
}  // namespace tavrin::devcontrol
