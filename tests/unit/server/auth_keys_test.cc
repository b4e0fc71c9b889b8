// Pre-auth keys through the mesh and its storage: single-use, reusable, expiring, and kept
// only as hashes.
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/status.h"
#include "crypto/keys.h"
#include "storage_backends.h"
#include "store.h"

namespace tavrin::devcontrol {
namespace {

using namespace std::chrono_literals;
using testing::StorageFixture;

// StorageFixture gives each test its own dir_ and url_ for the backend under test; the helpers
// below drive a Store or read dir_ directly.
class AuthKeyTest : public StorageFixture {
 protected:
  // Registers a new node with key; the error code, OK when registered.
  static StatusCode Join(Store& store, const std::string& key) {
    v1::RegisterNodeRequest req;
    // A fresh key pair on every call makes each join a new node, never a re-registration, so the
    // auth key is the only thing that varies between calls.
    req.set_node_key(Base64Encode(crypto::GenerateKeyPair().value().PublicKey));
    req.set_auth_key(key);
    auto reg = store.Register(req);
    // The result is reduced to a code so that the tables can compare OK and failures alike.
    return reg ? StatusCode::OK : CodeOf(reg.error());
  }

  // Concatenates the raw bytes of every entry at the top level of dir_, so a later search finds a
  // key anywhere in a file the backend wrote there.
  std::string StoredBytes() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
};

// Each case runs its joins on a first Store, then its after_restart joins on a second Store loaded
// from the same storage. For example, single-use gives OK and then Unauthenticated, and stays
// Unauthenticated after the reload because its use was committed.
TEST_P(AuthKeyTest, EachKindOfKeyAdmitsAsOftenAsItMay) {
  struct Case {
    const char* name;
    bool reusable;
    std::optional<std::chrono::seconds> expires_in;
    std::vector<StatusCode> joins;  // before the restart, then after it
    std::vector<StatusCode> after_restart;
  } cases[] = {
      {"single-use", false, std::nullopt, {StatusCode::OK, StatusCode::Unauthenticated}, {StatusCode::Unauthenticated}},
      {"reusable", true, std::nullopt, {StatusCode::OK, StatusCode::OK}, {StatusCode::OK}},
      {"reusable, unexpired", true, 1h, {StatusCode::OK, StatusCode::OK}, {StatusCode::OK}},
      {"single-use, unexpired", false, 1h, {StatusCode::OK, StatusCode::Unauthenticated}, {StatusCode::Unauthenticated}},
      {"expired", true, -1s, {StatusCode::Unauthenticated}, {StatusCode::Unauthenticated}},
  };
  auto storage = Open();
  ASSERT_TRUE(storage);
  std::vector<std::string> keys;
  {
    // The first Store lives only in this scope and is gone before `again` loads, so the second
    // Store sees only what reached storage.
    Store store({.storage = storage.get()});
    ASSERT_TRUE(store.Load());
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      std::optional<Clock::time_point> expires;
      // A negative expires_in such as -1s sets the expiry one second in the past, so the "expired"
      // case refuses even its first join although it is reusable.
      if (c.expires_in) expires = Clock::now() + *c.expires_in;
      auto key = store.CreateAuthKey(c.reusable, expires);
      ASSERT_TRUE(key) << key.error().message();
      keys.push_back(*key);
      for (StatusCode want : c.joins) EXPECT_EQ(Join(store, *key), want);
    }
  }
  Store again({.storage = storage.get()});
  ASSERT_TRUE(again.Load());
  // keys[i] lines up with cases[i] because keys were pushed in case order, and an ASSERT failure
  // earlier returns before this loop.
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    for (StatusCode want : cases[i].after_restart) EXPECT_EQ(Join(again, keys[i]), want);
  }
  const std::string stored = StoredBytes();
  // No plaintext key may appear anywhere in the stored bytes, whatever the key's kind.
  for (const auto& k : keys) EXPECT_EQ(stored.find(k), std::string::npos) << "a pre-auth key stored in clear";
}

TEST_P(AuthKeyTest, KeysFromTheCommandLineAndTheAdminInterfaceAreReusableAndNeverStoredInClear) {
  auto storage = Open();
  ASSERT_TRUE(storage);
  // One key comes from the Store's options and one is added at run time; both must admit the same
  // node twice.
  Store store({.auth_keys = {"flag-key"}, .storage = storage.get()});
  ASSERT_TRUE(store.AddAuthKey("added-key"));
  for (const char* key : {"flag-key", "added-key"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(Join(store, key), StatusCode::OK);
    EXPECT_EQ(Join(store, key), StatusCode::OK);
  }
  // An empty key and a key with a trailing space are both refused, so keys must match exactly.
  EXPECT_EQ(Join(store, ""), StatusCode::Unauthenticated);
  EXPECT_EQ(Join(store, "flag-key "), StatusCode::Unauthenticated);
  EXPECT_EQ(StoredBytes().find("added-key"), std::string::npos);
}

// A server that does not hear what others commit: its mesh still holds the key unused.
class Deaf final : public Storage {
 public:
  // Each of the four overrides forwards unchanged to inner_. inner_ is a reference, so the wrapped
  // storage must outlive the Deaf.
  explicit Deaf(Storage& inner) : inner_(inner) {}
  Result<MeshState> Load() override { return inner_.Load(); }
  Status Commit(const std::vector<Change>& changes) override { return inner_.Commit(changes); }
  Status RunOnce(const std::string& step, const std::function<Result<std::vector<Change>>()>& make) override {
    return inner_.RunOnce(step, make);
  }
  Status Check() override { return inner_.Check(); }

 private:
  Storage& inner_;
};

// a and b open the same database separately. b loads after the key exists, so its mesh holds the
// key unused, and only the database can tell b that a has used it.
TEST_P(AuthKeyTest, ASingleUseKeyAdmitsOnceHoweverManyServersHoldItUnused) {
  auto storage_a = Open();
  auto storage_b = Open();
  ASSERT_TRUE(storage_a && storage_b);
  Deaf deaf_b(*storage_b);
  Store a({.storage = storage_a.get()});
  ASSERT_TRUE(a.Load());
  auto key = a.CreateAuthKey(false, std::nullopt);
  ASSERT_TRUE(key);
  Store b({.storage = &deaf_b});
  ASSERT_TRUE(b.Load());

  EXPECT_EQ(Join(a, *key), StatusCode::OK);
  EXPECT_EQ(Join(b, *key), StatusCode::Unauthenticated) << "the database let a used key admit again";
  // The refused join must leave no node behind on b.
  EXPECT_EQ(b.NodeCount(), 0u);
  // a refuses a second use as well, from its own state.
  EXPECT_EQ(Join(a, *key), StatusCode::Unauthenticated);
}

INSTANTIATE_TEST_SUITE_P(Backends, AuthKeyTest, ::testing::ValuesIn(testing::kBackends), testing::BackendName);

}  // namespace
}  // namespace tavrin::devcontrol
