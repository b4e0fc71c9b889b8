// What every storage backend must do (storage_backends.h lists them).
#include <sqlite3.h>

#include <fstream>

#include "state_import.h"
#include "storage_backends.h"

namespace tavrin::devcontrol {
namespace {

using testing::StorageFixture;

// Builds a minimal record with hostname derived from id; every other field keeps its default.
NodeRecord Node(std::string id, std::string key, std::string ip) {
  NodeRecord n;
  n.id = std::move(id);
  n.node_key = std::move(key);
  n.hostname = "host-" + n.id;
  n.ipv4 = std::move(ip);
  return n;
}

// Returns a pointer into s, valid only while s lives, or nullptr when no node has the id.
const NodeRecord* Find(const MeshState& s, const std::string& id) {
  for (const auto& n : s.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

class StorageTest : public StorageFixture {};

// Every field is set to a non-default value, so a field the backend drops or alters shows up as a
// mismatch after writing in one storage instance and loading in another.
TEST_P(StorageTest, KeepsEveryFieldAcrossReopening) {
  NodeRecord n = Node("n1", "key-one", "100.64.0.1");
  n.approved = true;
  n.key_expired = true;
  n.advertised_routes = {"10.0.0.0/24", "10.1.0.0/24"};
  n.approved_routes = {"10.1.0.0/24"};
  n.endpoints = {"192.0.2.1:41641"};
  n.session_hash = std::string(64, 'a');
  n.relay_access = v1::RELAY_ACCESS_RESTRICTED_BY_POLICY;
  n.created = Clock::time_point(std::chrono::seconds(1700000000));
  n.last_seen = Clock::time_point(std::chrono::seconds(1700000100));
  Policy policy{.enforced = true};
  policy.rules.emplace_back().add_src_ips("100.64.0.0/10");
  AuthKeyRecord key{.id = "k1", .hash = "hmac-sha256$00$11", .reusable = false, .used = true,
                    .expires = Clock::time_point(std::chrono::seconds(1800000000)),
                    .created = Clock::time_point(std::chrono::seconds(1700000000))};
  {
    auto s = Open();
    ASSERT_TRUE(s);
    // The node, the policy and the auth key go in a single commit.
    ASSERT_TRUE(s->Commit({Change::PutNode(n), Change::SetPolicy(policy), Change::PutAuthKey(key)}));
  }
  auto s = Open();
  ASSERT_TRUE(s);
  auto state = s->Load();
  ASSERT_TRUE(state) << state.error().message();
  ASSERT_EQ(state->nodes.size(), 1u);
  const NodeRecord& got = state->nodes[0];
  EXPECT_EQ(got.id, n.id);
  EXPECT_EQ(got.node_key, n.node_key);
  EXPECT_EQ(got.hostname, n.hostname);
  EXPECT_EQ(got.ipv4, n.ipv4);
  EXPECT_EQ(got.approved, n.approved);
  EXPECT_EQ(got.key_expired, n.key_expired);
  EXPECT_EQ(got.advertised_routes, n.advertised_routes);
  EXPECT_EQ(got.approved_routes, n.approved_routes);
  EXPECT_EQ(got.endpoints, n.endpoints);
  EXPECT_EQ(got.session_hash, n.session_hash);
  EXPECT_EQ(got.relay_access, n.relay_access);
  EXPECT_EQ(got.created, n.created);
  EXPECT_EQ(got.last_seen, n.last_seen);
  EXPECT_TRUE(state->policy.enforced);
  ASSERT_EQ(state->policy.rules.size(), 1u);
  EXPECT_EQ(state->policy.rules[0].src_ips(0), "100.64.0.0/10");
  ASSERT_EQ(state->auth_keys.size(), 1u);
  EXPECT_EQ(state->auth_keys[0].hash, key.hash);
  EXPECT_EQ(state->auth_keys[0].used, true);
  EXPECT_EQ(state->auth_keys[0].reusable, false);
  EXPECT_EQ(state->auth_keys[0].expires, key.expires);
  // The reopened storage must also pass its own Check.
  EXPECT_TRUE(s->Check());
}

TEST_P(StorageTest, ReplacesAndDeletesNodes) {
  auto s = Open();
  ASSERT_TRUE(s);
  NodeRecord a = Node("n1", "key-one", "100.64.0.1"), b = Node("n2", "key-two", "100.64.0.2");
  ASSERT_TRUE(s->Commit({Change::PutNode(a), Change::PutNode(b)}));
  a.approved = true;
  // One commit replaces n1 (same id, now approved) and deletes n2.
  ASSERT_TRUE(s->Commit({Change::PutNode(a), Change::DeleteNode("n2")}));
  auto state = s->Load();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->nodes.size(), 1u);
  EXPECT_TRUE(state->nodes[0].approved);
  // A deleted node's address and key are free again.
  ASSERT_TRUE(s->Commit({Change::PutNode(Node("n3", "key-two", "100.64.0.2"))}));
}

// Two nodes never share an id, a key or an address, and a refused commit keeps none of its
// changes, also those before the one refused.
TEST_P(StorageTest, RefusesDuplicatesAndKeepsNothingOfARefusedCommit) {
  // Each case commits a policy change, a valid n9 and then a clashing node; the whole commit must
  // be refused, leaving n9 absent and the policy at its unenforced default.
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->Commit({Change::PutNode(Node("n1", "key-one", "100.64.0.1"))}));
  struct Case {
    const char* name;
    NodeRecord clash;
  } cases[] = {
      {"same key", Node("n2", "key-one", "100.64.0.2")},
      {"same address", Node("n2", "key-two", "100.64.0.1")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p{.enforced = true};
    EXPECT_FALSE(s->Commit({Change::SetPolicy(p), Change::PutNode(Node("n9", "key-nine", "100.64.0.9")),
                            Change::PutNode(c.clash)}));
    auto state = s->Load();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->nodes.size(), 1u);
    EXPECT_EQ(Find(*state, "n9"), nullptr);
    EXPECT_FALSE(state->policy.enforced);
  }
  // The storage still takes changes after a refusal.
  EXPECT_TRUE(s->Commit({Change::PutNode(Node("n2", "key-two", "100.64.0.2"))}));
}

// A failed step is not recorded and runs again; a successful one is recorded in storage and
// skipped afterwards, even after reopening. Counting: the failure (1) plus the first success (2),
// then three skips, giving runs == 2.
TEST_P(StorageTest, RunsAStepOnceAndAFailedStepAgain) {
  int runs = 0;
  auto step = [&]() -> Result<std::vector<Change>> {
    ++runs;
    // The node count cannot tell a second run from the first, because another PutNode of n1 would
    // only replace it; runs can.
    return std::vector<Change>{Change::PutNode(Node("n1", "key-one", "100.64.0.1"))};
  };
  {
    auto s = Open();
    ASSERT_TRUE(s);
    ASSERT_FALSE(s->RunOnce("seed", [&]() -> Result<std::vector<Change>> {
      ++runs;
      return Fail(std::string("not now"));
    }));
    ASSERT_TRUE(s->RunOnce("seed", step));
    ASSERT_TRUE(s->RunOnce("seed", step));
  }
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->RunOnce("seed", step));
  EXPECT_EQ(runs, 2);
  auto state = s->Load();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->nodes.size(), 1u);
}

// An earlier version's state.json comes in on the first start; later edits of the file, or
// its removal, change nothing, and the file stays as it was.
TEST_P(StorageTest, ImportsTheStateFileOnce) {
  // After the first import, the file is rewritten with no nodes and imported again; the state must
  // keep both original nodes and the enforced policy.
  const auto file = dir_ / "state.json";
  const std::string text =
      R"({"nodes":[{"id":"n1","node_key":"key-one","ipv4":"100.64.0.1","hostname":"a","approved":true,)"
      R"("session_hash":"abc"},{"id":"n2","node_key":"key-two","ipv4":"100.64.0.2"}],"policy":{"enforced":true}})";
  // The temporary stream closes at the end of the statement, so the file is complete before Open.
  std::ofstream(file) << text;
  auto s = Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(ImportStateFileOnce(*s, file.string()));
  std::ofstream(file) << R"({"nodes":[]})";
  ASSERT_TRUE(ImportStateFileOnce(*s, file.string()));
  auto state = s->Load();
  ASSERT_TRUE(state);
  ASSERT_EQ(state->nodes.size(), 2u);
  ASSERT_NE(Find(*state, "n1"), nullptr);
  EXPECT_EQ(Find(*state, "n1")->session_hash, "abc");
  EXPECT_TRUE(Find(*state, "n1")->approved);
  EXPECT_TRUE(state->policy.enforced);
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"nodes":[]})");
}

// A numeric id makes the import fail with a message. The refusal does not mark the import as done,
// so the mended file is imported.
TEST_P(StorageTest, AStateFileItCannotReadIsRefusedUntilMended) {
  const auto file = dir_ / "state.json";
  std::ofstream(file) << R"({"nodes":[{"id":1}]})";
  auto s = Open();
  ASSERT_TRUE(s);
  auto refused = ImportStateFileOnce(*s, file.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("invalid node record"), std::string::npos) << refused.error().message();
  std::ofstream(file) << R"({"nodes":[{"id":"n1","node_key":"k","ipv4":"100.64.0.1"}]})";
  ASSERT_TRUE(ImportStateFileOnce(*s, file.string()));
  EXPECT_EQ(s->Load()->nodes.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageTest, ::testing::ValuesIn(testing::kBackends), testing::BackendName);

// A database written by a newer version is not touched by an older one.
TEST(SQLiteStorage, RefusesASchemaNewerThanItKnows) {
  // Builds a raw SQLite file and sets user_version to 99 without the fixture. The pid in the name
  // keeps concurrent runs apart, and any stale file is removed first.
  const auto path = std::filesystem::temp_directory_path() / ("server-newer-" + std::to_string(::getpid()) + ".db");
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto s = OpenStorage("sqlite:" + path.string());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("schema version 99 is newer"), std::string::npos) << s.error().message();
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace tavrin::devcontrol
