// The host-change journal: what reaches its store and when, how a damaged store is read, and
// how the changes an earlier run left are undone.
#include "platform/host_journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"
#include "log_lines.h"

namespace tavrin::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The store's text as a crash would leave it: what was last written and nothing else.
struct MemoryStore {
  // nullopt means nothing has been written yet, as before a first start.
  std::optional<std::string> text;
  // When set, every read fails with this error.
  Error readError;
  // When true, every write fails and the text stays as it was.
  bool failWrites = false;

  // Both callbacks capture this, so the MemoryStore must outlive any journal built on it. Each
  // write replaces the whole text.
  JournalStore store() {
    return {[this]() -> Result<std::optional<std::string>> {
              if (readError) return Fail(readError);
              return text;
            },
            [this](std::string_view t) -> Status {
              if (failWrites) return Fail(Error("no space left on device"));
              text = std::string(t);
              return {};
            }};
  }
  // What a fresh start would read.
  std::vector<HostChange> stored() const {
    std::vector<std::string> damaged;
    // Lines that do not decode are dropped; missing text decodes to no changes.
    return DecodeJournal(text.value_or(""), damaged);
  }
};

// For forwarding, the value is what the host had before the change ("0"). The other kinds carry an
// empty value.
const HostChange kForwarding{ChangeKind::Forwarding, "net.ipv4.ip_forward", "0"};
const HostChange kTable{ChangeKind::NftTable, "ip tavrin", ""};
const HostChange kResolver{ChangeKind::ResolverLink, "tavrin0", ""};
const HostChange kNrpt{ChangeKind::NrptRule, "mesh.internal", ""};
const HostChange kSocket{ChangeKind::ControlSocket, "tavrin0", ""};

TEST(HostJournal, EachChangeIsStoredBeforeRecordReturnsAndOutlivesTheProcess) {
  MemoryStore disk;
  {
    HostJournal journal(disk.store());
    for (const auto& c : {kSocket, kForwarding, kTable, kResolver, kNrpt}) {
      // Record returns a Status; a failure stops the test at the change that was not stored.
      ASSERT_TRUE(journal.Record(c)) << c.Describe();
      // The last stored entry must already be this change when Record returns, which proves the
      // write happens first.
      EXPECT_EQ(disk.stored().back(), c) << "not stored before the change is made: " << c.Describe();
    }
    // Dropped without crossing anything off, as a crash would.
  }
  // A new journal on the same store reads what the dropped one left.
  HostJournal next(disk.store());
  EXPECT_THAT(next.Recorded(), ElementsAre(kSocket, kForwarding, kTable, kResolver, kNrpt));
  // Forget matches on kind and subject and rewrites the store without that entry.
  ASSERT_TRUE(next.Forget(ChangeKind::NftTable, "ip tavrin"));
  EXPECT_THAT(disk.stored(), ElementsAre(kSocket, kForwarding, kResolver, kNrpt));
}

TEST(HostJournal, KeepsTheValueFromBeforeTheFirstChange) {
  MemoryStore disk;
  HostJournal journal(disk.store());
  ASSERT_TRUE(journal.Record(kForwarding));
  // Turned on again while our own "1" is in place: "0" is still what the host had.
  ASSERT_TRUE(journal.Record({ChangeKind::Forwarding, "net.ipv4.ip_forward", "1"}));
  EXPECT_THAT(disk.stored(), ElementsAre(kForwarding));
}

TEST(HostJournal, RecordFailsAndStoresNothingWhenTheChangeCannotBeKept) {
  struct Case {
    const char* name;
    HostChange change;
    bool failWrites;
    const char* want;
  } cases[] = {
      {"disk full", kTable, true, "cannot write the host-change journal: no space left on device"},
      {"empty subject", {ChangeKind::ResolverLink, "", ""}, false, "empty or multi-line"},
      {"newline in subject", {ChangeKind::ResolverLink, "tav0\nforwarding", ""}, false, "empty or multi-line"},
      {"tab in value", {ChangeKind::Forwarding, "net.ipv4.ip_forward", "0\t1"}, false, "empty or multi-line"},
  };
  // Each case gets a fresh store so that one case's text cannot affect another.
  for (const auto& c : cases) {
    MemoryStore disk;
    disk.failWrites = c.failWrites;
    HostJournal journal(disk.store());
    Status st = journal.Record(c.change);
    ASSERT_FALSE(st) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(journal.Recorded(), IsEmpty()) << c.name;
    // The text stays nullopt: a refused change writes nothing at all, not even the earlier
    // entries.
    EXPECT_FALSE(disk.text) << c.name;
  }
}

TEST(DecodeJournal, ReadsWhatItCanAndNamesTheRest) {
  // A well-formed line: kind, subject and an empty value, separated by tabs and ending in a
  // newline.
  const std::string good = "nftables-table\tip tavrin\t\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<HostChange> want;
    std::vector<std::string> damaged;
  } cases[] = {
      {"empty", "", {}, {}},
      {"as written", EncodeJournal({kForwarding, kTable}), {kForwarding, kTable}, {}},
      {"last line cut short", good + "forwarding\tnet.ipv4.ip_forward\t0", {kTable},
       {"forwarding\tnet.ipv4.ip_forward\t0"}},
      {"unknown kind", "route\t10.0.0.0/8\t\n" + good, {kTable}, {"route\t10.0.0.0/8\t"}},
      {"missing field", "forwarding\tnet.ipv4.ip_forward\n" + good, {kTable}, {"forwarding\tnet.ipv4.ip_forward"}},
      {"empty subject", "resolver-link\t\t\n", {}, {"resolver-link\t\t"}},
      {"extra field", "forwarding\tnet.ipv4.ip_forward\t0\t1\n", {}, {"forwarding\tnet.ipv4.ip_forward\t0\t1"}},
      {"carriage return", "nftables-table\tip tavrin\t\r\n", {}, {"nftables-table\tip tavrin\t\r"}},
      {"binary", std::string("\0\xff\x01\n", 4) + good, {kTable}, {std::string("\0\xff\x01", 3)}},
  };
  // Damaged lines are reported without their newline, and the good lines around them are still
  // read.
  for (const auto& c : cases) {
    std::vector<std::string> damaged;
    EXPECT_EQ(DecodeJournal(c.text, damaged), c.want) << c.name;
    EXPECT_EQ(damaged, c.damaged) << c.name;
  }
}

TEST(HostJournal, ADamagedOrUnreadableStoreIsLoggedAndReplaced) {
  LogLines logs;
  MemoryStore disk;
  // The first line decodes; the second starts with a control byte and is skipped.
  disk.text = "control-socket\ttavrin0\t\n\x01garbage\n";
  HostJournal journal(disk.store());
  EXPECT_THAT(journal.Recorded(), ElementsAre(kSocket));
  EXPECT_THAT(logs.lines(),
              ElementsAre("[daemon] host-change journal: skipping a line that cannot be read: \"\\x01garbage\""));

  MemoryStore unreadable;
  unreadable.readError = Error("open host-changes: permission denied");
  // A store that cannot be read is logged and treated as empty, and the next Record replaces its
  // text.
  HostJournal fresh(unreadable.store());
  ASSERT_TRUE(fresh.Record(kTable));
  EXPECT_THAT(unreadable.stored(), ElementsAre(kTable));
  // The second log line, after the one for the damaged store above, reports the read error.
  EXPECT_THAT(logs.lines()[1], HasSubstr("cannot read the host-change journal: open host-changes: permission denied"));
}

TEST(UndoRecorded, NewestFirstCrossingOffWhatIsUndoneAndKeepingWhatFails) {
  LogLines logs;
  MemoryStore disk;
  {
    // Dropped after three records without undoing anything, as a crash would leave it.
    HostJournal crashed(disk.store());
    for (const auto& c : {kSocket, kForwarding, kTable}) ASSERT_TRUE(crashed.Record(c));
  }
  HostJournal journal(disk.store());
  std::vector<std::string> undone;
  // UndoRecorded calls the undo function newest first and crosses off each change that succeeds.
  UndoRecorded(journal, [&](const HostChange& c) -> Status {
    undone.push_back(c.Describe());
    // Only forwarding fails, so only its entry should stay in the store.
    if (c.kind == ChangeKind::Forwarding) return Fail(Error("read-only file system"));
    return {};
  });
  EXPECT_THAT(undone, ElementsAre("nftables table ip tavrin", "net.ipv4.ip_forward (back to 0)",
                                  "WireGuard control socket of tavrin0"));
  EXPECT_THAT(logs.lines(),
              ElementsAre("[daemon] undoing a change left by an earlier run: nftables table ip tavrin",
                          "[daemon] undoing a change left by an earlier run: net.ipv4.ip_forward (back to 0)",
                          "[daemon] could not undo net.ipv4.ip_forward (back to 0): read-only file system (kept for "
                          "the next start)",
                          "[daemon] undoing a change left by an earlier run: WireGuard control socket of tavrin0"));
  // Only the change that failed to undo is still stored.
  EXPECT_THAT(disk.stored(), ElementsAre(kForwarding));

  // The next start tries again.
  HostJournal later(disk.store());
  // With every undo succeeding, the entry kept last time is undone and the store ends up empty.
  UndoRecorded(later, [](const HostChange&) -> Status { return {}; });
  EXPECT_THAT(disk.stored(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::platform
