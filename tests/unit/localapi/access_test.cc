#include "localapi/access.h"

#include <gtest/gtest.h>

#include <map>

namespace tavrin::localapi {
namespace {

TEST(SocketOwnerTest, ControlUIDAndGIDParsing) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    int64_t uid;
    int64_t gid;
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
    // Root always, the configured account only when it parsed; never its group.
    std::set<uint32_t> want{0};
    if (c.uid > 0) want.insert(static_cast<uint32_t>(c.uid));
    EXPECT_EQ(AllowedCallers(owner), want) << desc;
  }
}

}  // namespace
}  // namespace tavrin::localapi
