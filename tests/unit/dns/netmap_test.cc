#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "dns/netmap.h"

namespace tavrin::dns {
namespace {

class NetMapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetSink([this](std::string_view line) { logs.emplace_back(line); });
  }
  void TearDown() override { log::SetSink(nullptr); }

  std::vector<std::string> logs;
  NetMap map{{}, " Mesh.Internal. "};
};

TEST_F(NetMapTest, FirstClaimOnANameWins) {
  map.Update({{"Laptop", "100.64.0.1"}, {"laptop", "100.64.0.2"}, {"LAPTOP", "100.64.0.3"}});
  const auto view = map.Snapshot();
  EXPECT_EQ(view.domain, "mesh.internal");
  EXPECT_EQ(*view.forward, (NameTable{{"laptop.mesh.internal.", "100.64.0.1"}}));
  EXPECT_EQ(*view.reverse, (NameTable{{"100.64.0.1", "laptop.mesh.internal."}}));
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_NE(logs[0].find("[magicdns] laptop.mesh.internal. is already 100.64.0.1; ignoring a second claim "
                         "from 100.64.0.2"),
            std::string::npos)
      << logs[0];
}

TEST_F(NetMapTest, TheSameClaimTwiceIsQuiet) {
  map.Update({{"db", "100.64.0.5"}, {"db", "100.64.0.5"}});
  EXPECT_EQ(map.Snapshot().forward->at("db.mesh.internal."), "100.64.0.5");
  EXPECT_TRUE(logs.empty());
}

TEST_F(NetMapTest, SkipsEntriesThatDoNotMakeANameAndAddress) {
  map.Update({
      {"!!!", "100.64.0.9"},             // cleans to nothing
      {"bad-ip", "100.64.0"},            // not an address
      {"", "100.64.0.10"},               // no name
      {"spaced", " 100.64.0.11 "},       // white space around the address is fine
      {"mapped", "::ffff:100.64.0.12"},  // IPv4-mapped is plain IPv4
      {"six", "fd7a:115c::0001"},        // kept in its standard text form
  });
  const auto view = map.Snapshot();
  EXPECT_EQ(*view.forward, (NameTable{{"spaced.mesh.internal.", "100.64.0.11"},
                                      {"mapped.mesh.internal.", "100.64.0.12"},
                                      {"six.mesh.internal.", "fd7a:115c::1"}}));
  EXPECT_TRUE(logs.empty());
}

TEST_F(NetMapTest, ASecondNameForAnAddressTakesTheReverseEntry) {
  map.Update({{"old-name", "100.64.0.4"}, {"new-name", "100.64.0.4"}});
  const auto view = map.Snapshot();
  EXPECT_EQ(view.forward->size(), 2u);
  EXPECT_EQ(view.reverse->at("100.64.0.4"), "new-name.mesh.internal.");
}

TEST_F(NetMapTest, EachUpdateReplacesTheTables) {
  map.Update({{"gone", "100.64.0.20"}});
  const auto before = map.Snapshot();
  map.Update({{"kept", "100.64.0.21"}});
  const auto after = map.Snapshot();
  EXPECT_EQ(*after.forward, (NameTable{{"kept.mesh.internal.", "100.64.0.21"}}));
  EXPECT_EQ(*after.reverse, (NameTable{{"100.64.0.21", "kept.mesh.internal."}}));
  // A query that took its view before the update keeps answering from the old tables.
  EXPECT_EQ(*before.forward, (NameTable{{"gone.mesh.internal.", "100.64.0.20"}}));
}

}  // namespace
}  // namespace tavrin::dns
