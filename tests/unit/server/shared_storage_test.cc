// Two servers' meshes on one shared database: what either commits reaches the other's map
// streams, and both end up holding exactly what the database holds.
#include <libpq-fe.h>

#include <thread>

#include "base/encoding.h"
#include "crypto/keys.h"
#include "policy_json.h"
#include "storage_backends.h"
#include "store.h"

namespace tavrin::devcontrol {
namespace {

using namespace std::chrono_literals;

// This suite is instantiated only with PostgreSQL, because two separate Open() calls must reach
// one database.
class SharedStorageTest : public testing::StorageFixture {
 protected:
  // The hostname is built from the start of the base64 node key. The function returns an empty id
  // on failure, so callers can test for it.
  static std::string Registered(Store& store) {
    v1::RegisterNodeRequest req;
    req.set_node_key(Base64Encode(crypto::GenerateKeyPair().value().PublicKey));
    req.set_hostname("h" + req.node_key().substr(0, 6));
    req.set_auth_key("key-1");
    auto reg = store.Register(req);
    EXPECT_TRUE(reg) << reg.error().message();
    return reg ? reg->node.id : "";
  }

  // Nodes are taken by value so that clearing last_seen leaves the caller's records alone, and two
  // views differing only in last_seen dump equal.
  static std::string Dump(const std::vector<NodeRecord>& nodes) {
    nlohmann::json all = nlohmann::json::array();
    for (auto n : nodes) {
      n.last_seen = {};
      all.push_back(NodeToJSON(n));
    }
    return all.dump();
  }
};

// Steps alternate between a and b, so both directions are exercised, and they depend on their
// order: later steps use the id from registration, and at(0) needs exactly one node.
TEST_P(SharedStorageTest, EachServersChangeReachesTheOther) {
  auto storage_a = Open();
  auto storage_b = Open();
  ASSERT_TRUE(storage_a && storage_b);
  // With manual approval on, a new node starts unapproved, so the approval step has something to
  // show.
  Store a({.auth_keys = {"key-1"}, .manual_approval = true, .storage = storage_a.get()});
  Store b({.auth_keys = {"key-1"}, .manual_approval = true, .storage = storage_b.get()});
  ASSERT_TRUE(a.Load());
  ASSERT_TRUE(b.Load());

  std::string id;
  struct Step {
    const char* name;
    bool on_a;
    std::function<bool(Store&)> change;
    std::function<bool(const Store&)> seen;
  } steps[] = {
      {"registration", true, [&](Store& s) { id = Registered(s); return !id.empty(); },
       [&](const Store& s) { return s.NodeCount() == 1; }},
      {"approval", false, [&](Store& s) { return bool(s.Approve(id)); },
       [&](const Store& s) { return s.Nodes().at(0).approved; }},
      {"endpoints", true, [&](Store& s) { return bool(s.UpdateEndpoints(id, {"192.0.2.7:41641"})); },
       [&](const Store& s) { return s.Nodes().at(0).endpoints == std::vector<std::string>{"192.0.2.7:41641"}; }},
      {"policy", false, [&](Store& s) { return bool(s.SetPolicy(Policy{.enforced = true})); },
       [&](const Store& s) { auto m = s.Netmap(id); return m && m->policy_enforced(); }},
      {"expiry", true, [&](Store& s) { return bool(s.Expire(id)); },
       [&](const Store& s) { return s.Nodes().at(0).key_expired; }},
      {"deletion", false, [&](Store& s) { return bool(s.Remove(id)); },
       [&](const Store& s) { return s.NodeCount() == 0; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Store& from = step.on_a ? a : b;
    Store& to = step.on_a ? b : a;
    // Reading the version before the change means a change that lands before WaitChange starts
    // still counts as a version past seen.
    const uint64_t seen = to.Version();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(step.change(from));
    ASSERT_TRUE(to.WaitChange(seen, 1s)) << "no change reached the other server within 1 s";
    while (!step.seen(to) && std::chrono::steady_clock::now() - start < 1s) to.WaitChange(to.Version(), 100ms);
    EXPECT_TRUE(step.seen(to));
  }
}

// Both servers change the same node as fast as they can; each must end holding what the
// database holds, not whichever of two racing writes it applied last.
TEST_P(SharedStorageTest, RacingWritersConvergeOnTheDatabase) {
  auto storage_a = Open();
  auto storage_b = Open();
  ASSERT_TRUE(storage_a && storage_b);
  Store a({.auth_keys = {"key-1"}, .storage = storage_a.get()});
  Store b({.auth_keys = {"key-1"}, .storage = storage_b.get()});
  ASSERT_TRUE(a.Load());
  ASSERT_TRUE(b.Load());
  const std::string id = Registered(a);
  ASSERT_FALSE(id.empty());
  std::thread other([&] {
    // Results are discarded: only where both servers end up matters, not which writes succeeded.
    for (int i = 0; i < 40; ++i) (void)b.UpdateEndpoints(id, {"198.51.100.1:" + std::to_string(1000 + i)});
  });
  for (int i = 0; i < 40; ++i) (void)a.UpdateEndpoints(id, {"192.0.2.1:" + std::to_string(2000 + i)});
  other.join();

  // A third connection reads the database directly; its nodes are the expected result.
  auto fresh = Open();
  ASSERT_TRUE(fresh);
  auto stored = fresh->Load();
  ASSERT_TRUE(stored);
  const std::string want = Dump(stored->nodes);
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  // Both stores are polled every 20 ms for up to 2 s to match the database.
  while ((Dump(a.Nodes()) != want || Dump(b.Nodes()) != want) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(Dump(a.Nodes()), want);
  EXPECT_EQ(Dump(b.Nodes()), want);
}

// A database a newer version migrated is not touched by an older one.
TEST_P(SharedStorageTest, RefusesASchemaNewerThanItKnows) {
  // Opening once first creates the schema at url_, so the UPDATE below has a schema_version row to
  // change.
  ASSERT_TRUE(Open());
  PGconn* c = PQconnectdb(url_.c_str());
  PGresult* r = PQexec(c, "UPDATE schema_version SET version = 99");
  EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  // A new open must now fail with a message naming version 99.
  auto s = OpenStorage(url_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("schema version 99 is newer"), std::string::npos) << s.error().message();
}

INSTANTIATE_TEST_SUITE_P(Shared, SharedStorageTest, ::testing::Values(testing::kPostgres), testing::BackendName);

}  // namespace
}  // namespace tavrin::devcontrol
