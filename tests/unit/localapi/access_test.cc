#include "localapi/access.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tavrin::localapi {
namespace {

TEST(SocketOwnerTest, ControlUIDAndGIDParsing) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    int64_t uid;
    int64_t gid;
    std::string sid = "";
  };
  const Case cases[] = {
      {{}, -1, -1},
      {{{"TAVRIN_CONTROL_UID", "1000"}}, 1000, -1},
      {{{"TAVRIN_CONTROL_UID", "1000"}, {"TAVRIN_CONTROL_GID", "100"}}, 1000, 100},
      {{{"TAVRIN_CONTROL_UID", "+1000"}}, 1000, -1},
      {{{"TAVRIN_CONTROL_UID", "0"}, {"TAVRIN_CONTROL_GID", "100"}}, -1, -1},  // GID read only with a UID
      {{{"TAVRIN_CONTROL_UID", "-5"}}, -1, -1},
      {{{"TAVRIN_CONTROL_UID", ""}}, -1, -1},
      {{{"TAVRIN_CONTROL_UID", " 1000"}}, -1, -1},
      {{{"TAVRIN_CONTROL_UID", "1000 "}}, -1, -1},
      {{{"TAVRIN_CONTROL_UID", "1e3"}}, -1, -1},
      {{{"TAVRIN_CONTROL_UID", "alice"}}, -1, -1},
      {{{"TAVRIN_CONTROL_UID", "4294967295"}}, -1, -1},  // (uid_t)-1, "no change" to the kernel
      {{{"TAVRIN_CONTROL_UID", "99999999999999999999"}}, -1, -1},
      {{{"TAVRIN_CONTROL_UID", "1000"}, {"TAVRIN_CONTROL_GID", "0"}}, 1000, -1},
      {{{"TAVRIN_CONTROL_UID", "1000"}, {"TAVRIN_CONTROL_GID", "staff"}}, 1000, -1},
      {{{"TAVRIN_CONTROL_SID", " S-1-5-21-1-2-3-1001\t"}}, -1, -1, "S-1-5-21-1-2-3-1001"},
      {{{"TAVRIN_CONTROL_SID", "   "}}, -1, -1, ""},
      {{{"TAVRIN_CONTROL_UID", "1000"}, {"TAVRIN_CONTROL_SID", "S-1-5-21-9"}}, 1000, -1, "S-1-5-21-9"},
  };
  for (const Case& c : cases) {
    SocketOwner owner = ParseSocketOwner([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    std::string desc;
    for (auto& [k, v] : c.env) desc += k + "=" + v + " ";
    EXPECT_EQ(owner.uid, c.uid) << desc;
    EXPECT_EQ(owner.gid, c.gid) << desc;
    EXPECT_EQ(owner.sid, c.sid) << desc;
    EXPECT_EQ(owner.set(), c.uid > 0 || !c.sid.empty()) << desc;
    // Root always, the configured account only when it parsed; never its group. Callers are
    // named by the decimal uid, as the refusal's log line shows it.
    std::set<std::string> want{"0"};
    if (c.uid > 0) want.insert(std::to_string(c.uid));
    EXPECT_EQ(AllowedUIDs(owner), want) << desc;
  }
}

// On Windows the configured account is a SID; the system and elevated administrators are
// admitted whatever it says.
TEST(SocketOwnerTest, AdmittedSIDs) {
  struct Case {
    const char* name;
    std::string configured;
    std::set<std::string> want;
  };
  const std::string sys = "S-1-5-18", admins = "S-1-5-32-544";
  const std::vector<Case> cases = {
      {"nothing configured", "", {sys, admins}},
      {"a user's SID", "S-1-5-21-1-2-3-1001", {sys, admins, "S-1-5-21-1-2-3-1001"}},
      {"text the system rejects", "alice", {sys, admins}},
      {"an access-list entry smuggled in", "S-1-5-21-1)(A;;GA;;;WD", {sys, admins}},
  };
  // What ConvertStringSidToSid accepts, near enough for these cases.
  auto validSID = [](const std::string& s) { return s.starts_with("S-1-"); };
  for (const Case& c : cases) {
    SocketOwner owner;
    owner.sid = c.configured;
    EXPECT_EQ(AllowedSIDs(owner, validSID), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::localapi
