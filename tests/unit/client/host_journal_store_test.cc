// The host-change journal's file in the state directory: written whole or not at all, private,
// and read again by the next start even when a write was cut short by a crash.
#include "client/host_journal_store.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_env.h"

namespace tavrin::client {
namespace {

using platform::ChangeKind;
using platform::HostChange;
using platform::HostJournal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(StateDirJournal, WrittenAtomicallyAndPrivatelyAndReadByTheNextStart) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  env.Set("TAVRIN_STATE_DIR", dir.str());
  const auto file = dir.path() / "host-changes";
  const HostChange table{ChangeKind::NftTable, "ip tavrin", ""};
  const HostChange forwarding{ChangeKind::Forwarding, "net.ipv4.ip_forward", "0"};
  {
    HostJournal crashed(StateDirJournal());
    ASSERT_TRUE(crashed.Record(forwarding));
    ASSERT_TRUE(crashed.Record(table));
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "host-changes.tmp"));

  // A write the crash cut short never replaced the file.
  std::ofstream(dir.path() / "host-changes.tmp") << "nftables-tab";
  HostJournal next(StateDirJournal());
  EXPECT_THAT(next.Recorded(), ElementsAre(forwarding, table));
  ASSERT_TRUE(next.Forget(ChangeKind::NftTable, "ip tavrin"));
  ASSERT_TRUE(next.Forget(ChangeKind::Forwarding, "net.ipv4.ip_forward"));
  EXPECT_THAT(HostJournal(StateDirJournal()).Recorded(), IsEmpty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "host-changes.tmp"));
}

}  // namespace
}  // namespace tavrin::client
