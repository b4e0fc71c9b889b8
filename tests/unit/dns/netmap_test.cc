/*
 * Tests for NetMap, which turns name and address claims into a forward table (name to address) and
 * a reverse table (address to name) under a cleaned domain, and answers wire queries from them.
 * Update replaces both tables at once, and Snapshot hands out views that stay valid across later
 * updates. Change applies a removed/added delta; it must either end where a whole Update of the
 * resulting map would, or refuse and leave everything as it was. The fixture routes log lines into
 * logs so tests can count reported conflicts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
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
  // Clearing the sink keeps later log lines from reaching this fixture's vector once it is
  // destroyed.
  void TearDown() override { log::SetSink(nullptr); }

  std::vector<std::string> logs;
  // The domain is given with spaces, capitals and a trailing dot; the first test expects it stored
  // as mesh.internal, while table keys end in a dot.
  NetMap map{{}, " Mesh.Internal. "};
};

TEST_F(NetMapTest, FirstClaimOnANameWins) {
  // All three spellings clean to one name. The first claim keeps it, and each later claim with a
  // different address logs one line, hence two lines.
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
  // An identical repeat is not a conflict and logs nothing.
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
  // Unusable entries are dropped silently, unlike conflicting claims.
  EXPECT_TRUE(logs.empty());
}

TEST_F(NetMapTest, ASecondNameForAnAddressTakesTheReverseEntry) {
  // Both names keep forward entries, but the later claim on the address overwrites the reverse
  // entry.
  map.Update({{"old-name", "100.64.0.4"}, {"new-name", "100.64.0.4"}});
  const auto view = map.Snapshot();
  EXPECT_EQ(view.forward->size(), 2u);
  EXPECT_EQ(view.reverse->at("100.64.0.4"), "new-name.mesh.internal.");
}

// A query for name's A record (or PTR), in wire form.
std::vector<uint8_t> Query(std::string_view name, uint16_t type) {
  // A fixed 12-byte header; the name follows as length-prefixed labels.
  std::vector<uint8_t> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  while (!name.empty()) {
    // find returns npos on the last label, so min makes dot the remaining length. For example,
    // "ab.c" is written as 2 a b, then 1 c.
    const size_t dot = std::min(name.find('.'), name.size());
    q.push_back(static_cast<uint8_t>(dot));
    q.insert(q.end(), name.begin(), name.begin() + dot);
    // Skips the dot as well, but never past the end when the last label has none.
    name.remove_prefix(std::min(dot + 1, name.size()));
  }
  // A zero byte ends the name. The type fills a single byte, so any type above 255 would be cut.
  q.insert(q.end(), {0, 0, static_cast<uint8_t>(type), 0, 1});
  return q;
}

// Everything a resolver answers from the tables, as one text to compare.
std::string Answers(const NetMap& m, const std::vector<std::string>& names) {
  // Prints forward entries with = and reverse entries with <, then each name's raw reply for types
  // 1 and 12. Equal strings therefore mean equal tables and byte-equal answers.
  const auto view = m.Snapshot();
  std::string out;
  for (const auto& [k, v] : *view.forward) out += k + "=" + v + "\n";
  for (const auto& [k, v] : *view.reverse) out += k + "<" + v + "\n";
  std::array<uint8_t, 512> buf{};
  for (const auto& n : names) {
    for (uint16_t type : {1, 12}) {
      // Answer returns the number of bytes it wrote into buf, and only that prefix is compared.
      const size_t size = m.Answer(Query(n, type), buf);
      out += n + ":" + std::string(buf.begin(), buf.begin() + size) + "\n";
    }
  }
  return out;
}

// Maps given as changes answer as the whole maps would; a change whose outcome hangs on the
// order of the whole map is refused and leaves the tables alone.
TEST_F(NetMapTest, ChangesAnswerAsTheWholeMapWould) {
  // removed and added form the delta passed to Change, whole is the full map fed to the reference,
  // and taken is whether Change must accept the delta. Refused steps leave whole empty because it
  // is never read.
  struct Step {
    const char* name;
    std::vector<NodeEntry> removed, added, whole;
    bool taken;
  };
  const std::vector<Step> steps = {
      {"a node joins", {}, {{"carol", "100.64.0.3"}}, {{"alice", "100.64.0.1"}, {"bob", "100.64.0.2"}, {"carol", "100.64.0.3"}}, true},
      {"a node leaves", {{"bob", "100.64.0.2"}}, {}, {{"alice", "100.64.0.1"}, {"carol", "100.64.0.3"}}, true},
      {"a node is renamed and readdressed", {{"carol", "100.64.0.3"}}, {{"Dave!", "100.64.0.4"}},
       {{"alice", "100.64.0.1"}, {"Dave!", "100.64.0.4"}}, true},
      {"unusable entries are skipped", {}, {{"", "100.64.0.9"}, {"eve", "bad"}},
       {{"alice", "100.64.0.1"}, {"Dave!", "100.64.0.4"}}, true},
      {"a second claim on a name", {}, {{"alice", "100.64.0.5"}}, {}, false},
      {"a second claim on an address", {}, {{"frank", "100.64.0.1"}}, {}, false},
      {"two new claims on one name", {}, {{"gina", "100.64.0.6"}, {"gina", "100.64.0.7"}}, {}, false},
  };
  const std::vector<std::string> names = {"alice.mesh.internal", "bob.mesh.internal", "carol.mesh.internal",
                                          "dave.mesh.internal", "1.0.64.100.in-addr.arpa", "2.0.64.100.in-addr.arpa",
                                          "3.0.64.100.in-addr.arpa", "4.0.64.100.in-addr.arpa"};
  // This reference map only ever receives whole lists; each accepted change is compared against
  // it.
  NetMap whole{{}, "mesh.internal"};
  map.Update({{"alice", "100.64.0.1"}, {"bob", "100.64.0.2"}});
  whole.Update({{"alice", "100.64.0.1"}, {"bob", "100.64.0.2"}});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string before = Answers(map, names);
    // A refused change must leave every table and every answer exactly as they were.
    EXPECT_EQ(map.Change(step.removed, step.added), step.taken);
    if (!step.taken) {
      EXPECT_EQ(Answers(map, names), before);
      continue;
    }
    whole.Update(step.whole);
    EXPECT_EQ(Answers(map, names), Answers(whole, names));
  }
  // Once a map holds a contested name, only the whole map settles who keeps it.
  map.Update({{"alice", "100.64.0.1"}, {"alice", "100.64.0.2"}});
  // Even a pure removal is refused here, because the tables came from an ordered choice between
  // two claims.
  EXPECT_FALSE(map.Change({{"alice", "100.64.0.1"}}, {}));
}

TEST_F(NetMapTest, EachUpdateReplacesTheTables) {
  map.Update({{"gone", "100.64.0.20"}});
  // before holds its own shared tables, so the next Update must not alter them.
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
