// Who may open the control pipe and whom a token counts as: the rules, without a pipe.
#include <gtest/gtest.h>

#include "platform/control_socket.h"

namespace tavrin::platform {
namespace {

TEST(ControlPipeSDDL, SystemAndAdministratorsAlwaysExtraAccountReadWriteOnly) {
  EXPECT_EQ(ControlPipeSDDL(std::nullopt), "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
  EXPECT_EQ(ControlPipeSDDL("S-1-5-21-1-2-3-1001"), "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GRGW;;;S-1-5-21-1-2-3-1001)");
}

TEST(OwnerCallerSID, KeepsOnlyTrimmedTextTheSystemAcceptsAsSID) {
  // Stands in for a lenient system parser that stops after a well-formed SID.
  auto valid = [](const std::string& s) { return s.starts_with("S-1-5-21-1-2-3-1001"); };
  struct Case {
    std::optional<std::string_view> configured;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},
      {" \tS-1-5-21-1-2-3-1001\n", "S-1-5-21-1-2-3-1001"},
      {"not a sid", std::nullopt},
      {"S-1-5-32-545", std::nullopt},
      // Would add an Everyone entry to the SDDL if it were not rejected.
      {"S-1-5-21-1-2-3-1001)(A;;GA;;;WD", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OwnerCallerSID(c.configured, valid), c.want) << (c.configured ? *c.configured : "(unset)");
  }
}

TEST(CallerIdentity, OnlyAnEnabledAdministratorsMembershipCountsAsAdministrators) {
  const std::string user = "S-1-5-21-1-2-3-1001";
  const std::string admins(kAdministratorsSID);
  const TokenGroup users{"S-1-5-32-545", kGroupEnabled};
  struct Case {
    const char* name;
    std::string user;
    std::vector<TokenGroup> groups;
    std::string want;
  };
  const Case cases[] = {
      {"elevated administrator", user, {users, {admins, kGroupEnabled | 0x3}}, admins},
      {"filtered token", user, {users, {admins, kGroupUseForDenyOnly}}, user},
      {"deny-only even if marked enabled", user, {{admins, kGroupEnabled | kGroupUseForDenyOnly}}, user},
      {"present but disabled", user, {{admins, 0x3}}, user},
      {"other enabled groups only", user, {users, {"S-1-5-11", kGroupEnabled}}, user},
      {"LocalSystem whatever its groups", std::string(kLocalSystemSID), {{admins, kGroupEnabled}},
       std::string(kLocalSystemSID)},
  };
  for (const Case& c : cases) EXPECT_EQ(CallerIdentity(c.user, c.groups), c.want) << c.name;
}

}  // namespace
}  // namespace tavrin::platform

namespace tavrin::platform {
namespace {

// The path and access list the standard WireGuard tools expect of a UAPI pipe.
TEST(UapiPipe, ProtectedWireGuardPathOpenOnlyToSystemAndAdministrators) {
  EXPECT_EQ(UapiPipePath("tavrin0"), R"(\\.\pipe\ProtectedPrefix\Administrators\WireGuard\tavrin0)");
  EXPECT_EQ(UapiPipeSDDL(), "D:P(A;;GA;;;SY)(A;;GA;;;BA)");
}

}  // namespace
}  // namespace tavrin::platform
