/*
 * Tests the client state file: the exact JSON that EncodeState writes, how DecodeState reads
 * partial or unknown content, and how LoadState, EnsureKeys and Save use state.json in the state
 * directory. StateTest points TAVRIN_STATE_DIR at a fresh temporary directory for each test. Saves
 * go through state.json.tmp, and the tests use it both to check that it is cleaned up and to make
 * writes fail.
 */
#include "client/state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "crypto/keys.h"
#include "temp_env.h"

namespace tavrin::client {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Only the permission bits, so modes like 0600 compare directly.
unsigned ModeOf(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777; }

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("TAVRIN_STATE_DIR", dir_.str()); }
  fs::path File() const { return dir_.path() / "state.json"; }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST(EncodeState, ExactBytesWithSortedMapsAndEscapes) {
  ClientState s;
  s.MachineKey = "bWFjaGluZQ==";
  s.NodeKey = "bm9kZQ==";
  s.NodeID = "n-1";
  s.MeshIP = "100.64.0.7";
  s.ServerAddr = "ctl.example:50051";
  s.Hostname = "a<b>&\"c\"\\\n";
  s.LastConnected = "2026-01-31T09:05:07+01:00";
  s.ServerPins = {{"z:1", "sha256:zz"}, {"a:1", "sha256:aa"}};
  s.ServerPinSets = {{"z:1", {"sha256:z2", "sha256:z1"}}, {"a:1", {"sha256:aa"}}};
  EXPECT_EQ(EncodeState(s),
            "{\n"
            "  \"machine_key\": \"bWFjaGluZQ==\",\n"
            "  \"node_key\": \"bm9kZQ==\",\n"
            "  \"node_id\": \"n-1\",\n"
            "  \"mesh_ip\": \"100.64.0.7\",\n"
            "  \"server_addr\": \"ctl.example:50051\",\n"
            "  \"hostname\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"\\\\\\n\",\n"
            "  \"last_connected\": \"2026-01-31T09:05:07+01:00\",\n"
            "  \"server_pins\": {\n"
            "    \"a:1\": \"sha256:aa\",\n"
            "    \"z:1\": \"sha256:zz\"\n"
            "  },\n"
            "  \"server_pin_sets\": {\n"
            "    \"a:1\": [\n"
            "      \"sha256:aa\"\n"
            "    ],\n"
            "    \"z:1\": [\n"
            "      \"sha256:z2\",\n"
            "      \"sha256:z1\"\n"
            "    ]\n"
            "  }\n"
            "}");
}

// Each map is left out when it is empty, whether or not the other one is.
TEST(EncodeState, EmptyMapsAreLeftOutEitherWay) {
  ClientState only_sets;
  only_sets.ServerPinSets["s"] = {"p"};
  EXPECT_EQ(EncodeState(only_sets),
            "{\n  \"machine_key\": \"\",\n  \"node_key\": \"\",\n  \"node_id\": \"\",\n  \"mesh_ip\": \"\",\n"
            "  \"server_addr\": \"\",\n  \"hostname\": \"\",\n  \"last_connected\": \"\",\n"
            "  \"server_pin_sets\": {\n    \"s\": [\n      \"p\"\n    ]\n  }\n}");
  ClientState only_pins;
  only_pins.ServerPins["s"] = "p";
  EXPECT_EQ(EncodeState(only_pins),
            "{\n  \"machine_key\": \"\",\n  \"node_key\": \"\",\n  \"node_id\": \"\",\n  \"mesh_ip\": \"\",\n"
            "  \"server_addr\": \"\",\n  \"hostname\": \"\",\n  \"last_connected\": \"\",\n"
            "  \"server_pins\": {\n    \"s\": \"p\"\n  }\n}");
}

// Unknown members are skipped, a null string reads as empty and missing members stay empty. Empty
// text, a non-object and wrongly typed members are errors, and non-ASCII text survives a round
// trip.
TEST(DecodeState, MissingMembersEmptyUnknownIgnoredRoundTrip) {
  auto partial = DecodeState(R"({"node_key":"nk","future":{"x":[1,2]},"server_pins":{"s":"p"},"hostname":null})");
  ASSERT_TRUE(partial) << partial.error().message();
  ClientState want;
  want.NodeKey = "nk";
  want.ServerPins["s"] = "p";
  EXPECT_EQ(*partial, want);

  ClientState full;
  full.MachineKey = "m";
  full.Hostname = "h\u00e9<";
  full.ServerPinSets["s"] = {"a", "b"};
  full.ServerPins["s"] = "a";
  auto back = DecodeState(EncodeState(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);

  for (const char* bad : {"", "[]", "{\"node_key\": 5}", "{\"server_pins\": []}", "{\"server_pin_sets\": {\"s\": [1]}}"}) {
    EXPECT_FALSE(DecodeState(bad)) << bad;
  }
}

// A missing file is no error and loading does not create it. EnsureKeys generates keys and saves
// them, with no empty pin maps and no trailing newline.
TEST_F(StateTest, NoFileGivesEmptyStateAndEnsureKeysCreatesIt) {
  auto s = LoadState();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, ClientState{});
  EXPECT_FALSE(fs::exists(File()));

  ASSERT_TRUE(s->EnsureKeys());
  EXPECT_EQ(ModeOf(File()), 0600u);
  std::string text = ReadAll(File());
  EXPECT_EQ(text, EncodeState(*s));
  EXPECT_EQ(text.find("server_pin"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  EXPECT_FALSE(fs::exists(dir_.path() / "state.json.tmp"));

  // The stored pair belongs together and survives a reload.
  auto priv = crypto::ParseBase64Key(s->MachineKey);
  ASSERT_TRUE(priv);
  // The node key is the base64 public key of the stored private machine key.
  auto pair = crypto::KeyPairFromPrivate(*priv);
  ASSERT_TRUE(pair);
  EXPECT_EQ(Base64Encode(pair->PublicKey), s->NodeKey);
  auto again = LoadState();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *s);
}

// A pair missing either key is replaced by a new pair and saved, keeping the other fields. A pair
// with both keys present is not checked, and nothing is written.
TEST_F(StateTest, EnsureKeysReplacesAHalfPairAndKeepsAWholeOne) {
  struct Case {
    std::string machine, node;
    bool replaced;
  } cases[] = {
      {"m", "", true},
      {"", "n", true},
      {"", "", true},
      {"not-even-base64", "n", false},  // keys are not checked here
  };
  for (const auto& c : cases) {
    fs::remove(File());
    ClientState s;
    s.MachineKey = c.machine;
    s.NodeKey = c.node;
    s.NodeID = "kept";
    ASSERT_TRUE(s.EnsureKeys());
    if (c.replaced) {
      EXPECT_NE(s.MachineKey, c.machine);
      EXPECT_NE(s.NodeKey, c.node);
      EXPECT_EQ(s.MachineKey.size(), 44u);
      EXPECT_EQ(s.NodeID, "kept");
      EXPECT_EQ(ReadAll(File()), EncodeState(s));
    } else {
      EXPECT_EQ(s.MachineKey, c.machine);
      EXPECT_FALSE(fs::exists(File())) << "nothing to save";
    }
  }
}

// A file that fails to decode is reported and left as it was, so loading never overwrites it. Read
// failures and decode failures get different prefixes.
TEST_F(StateTest, DamagedFileIsReportedNotReplaced) {
  WriteAll(File(), "{\"machine_key\": ");
  auto s = LoadState();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("failed to decode state: ")) << s.error().message();
  EXPECT_EQ(ReadAll(File()), "{\"machine_key\": ");

  fs::remove(File());
  fs::create_directory(File());  // unreadable as a file
  auto unreadable = LoadState();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().message().starts_with("failed to read state: ")) << unreadable.error().message();
}

// Save writes state.json.tmp first and then moves it into place, so when the temporary file can't
// be created the old file keeps its bytes.
TEST_F(StateTest, FailedSaveLeavesTheOldFileIntact) {
  ClientState old_state;
  old_state.MachineKey = "old";
  old_state.NodeKey = "old";
  ASSERT_TRUE(old_state.Save());
  const std::string before = ReadAll(File());

  ClientState next = old_state;
  next.MachineKey = "new";
  // The temporary file cannot be created.
  fs::create_directory(dir_.path() / "state.json.tmp");
  auto r = next.Save();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("failed to write state: ")) << r.error().message();
  EXPECT_EQ(ReadAll(File()), before);
  fs::remove(dir_.path() / "state.json.tmp");

  // The data is written but cannot take the file's place: the temporary file goes away too.
  fs::remove(File());
  // A non-empty directory at state.json makes the final move fail.
  fs::create_directories(File() / "occupied");
  ASSERT_FALSE(next.Save());
  EXPECT_TRUE(fs::is_directory(File()));
  EXPECT_FALSE(fs::exists(dir_.path() / "state.json.tmp"));
}

// Save fully replaces a longer, world-writable file: no bytes are left over and the mode becomes
// 0600.
TEST_F(StateTest, SaveReplacesContentAndMode) {
  WriteAll(File(), std::string(4096, 'x'));
  fs::permissions(File(), fs::perms::all);
  ClientState s;
  s.Hostname = "h";
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(ReadAll(File()), EncodeState(s));
  EXPECT_EQ(ModeOf(File()), 0600u);
}

// StateDir creates missing parents, all with mode 0700. A blank TAVRIN_STATE_DIR falls back to
// $HOME/.tavrin, with neither set it fails, and a path below a regular file cannot be created.
TEST(StateDir, CreatedWithParentsOrUnderHome) {
  testing::TempDir root;
  testing::ScopedEnv env;
  fs::path nested = root.path() / "a" / "b" / "state";
  env.Set("TAVRIN_STATE_DIR", nested.string());
  auto dir = StateDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, nested.string());
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_EQ(ModeOf(nested), 0700u);
  EXPECT_EQ(ModeOf(root.path() / "a"), 0700u);

  // A value of only a space counts as unset.
  env.Set("TAVRIN_STATE_DIR", " ").Set("HOME", root.str());
  dir = StateDir();
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, root.str() + "/.tavrin");
  EXPECT_TRUE(fs::is_directory(root.path() / ".tavrin"));

  env.Set("TAVRIN_STATE_DIR", std::nullopt).Set("HOME", std::nullopt);
  dir = StateDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "failed to get home dir: $HOME is not defined");

  fs::path file = root.path() / "plain-file";
  WriteAll(file, "x");
  env.Set("TAVRIN_STATE_DIR", (file / "sub").string());
  dir = StateDir();
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().message().starts_with("failed to create state dir: ")) << dir.error().message();
}

// With no override the socket is at the fixed system path.
TEST(SocketPath, EnvironmentOverridesTheDefault) {
  testing::ScopedEnv env;
  env.Set("TAVRIN_SOCKET_PATH", std::nullopt);
  EXPECT_EQ(SocketPath().value(), "/run/tavrin/tavrin.sock");
  env.Set("TAVRIN_SOCKET_PATH", "/tmp/x.sock");
  EXPECT_EQ(SocketPath().value(), "/tmp/x.sock");
}

// An empty server or pin is ignored. RememberPins with an empty single pin stores only the set.
// RememberPin stores a single pin that PinsFor also returns as a one-element set, and remembering
// again replaces both.
TEST(PinMemory, RememberAndRecall) {
  ClientState s;
  s.RememberPin("", "p");
  s.RememberPin("srv", "");
  s.RememberPins("", "p", {"p", "q"});
  EXPECT_EQ(s, ClientState{});

  s.RememberPins("srv", "", {"p", "q"});
  EXPECT_TRUE(s.ServerPins.empty());
  EXPECT_EQ(s.PinsFor("srv"), (std::vector<std::string>{"p", "q"}));
  EXPECT_EQ(s.PinFor("srv"), "");

  s.RememberPin("one", "solo");
  EXPECT_EQ(s.PinFor("one"), "solo");
  EXPECT_EQ(s.PinsFor("one"), std::vector<std::string>{"solo"});
  EXPECT_TRUE(s.PinsFor("unknown").empty());

  s.RememberPins("srv", "q", {"q"});
  EXPECT_EQ(s.PinFor("srv"), "q");
  EXPECT_EQ(s.PinsFor("srv"), std::vector<std::string>{"q"});

  // An empty stored set falls back to the single pin.
  s.ServerPinSets["one"] = {};
  EXPECT_EQ(s.PinsFor("one"), std::vector<std::string>{"solo"});
}

}  // namespace
}  // namespace tavrin::client
