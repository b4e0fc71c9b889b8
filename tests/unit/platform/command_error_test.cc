/*
 * Checks that CommandError joins program, arguments, cause and output trimmed of surrounding
 * whitespace, drops whitespace-only output, and keeps the cause matchable with Is.
 */
#include <gtest/gtest.h>

#include "platform/command.h"

namespace tavrin::platform {
namespace {

TEST(CommandError, NamesTheCommandTheCauseAndTrimmedOutput) {
  const Error cause = Error::Sentinel("exit status 1");
  struct Case {
    std::vector<std::string> args;
    std::string output;
    std::string want;
  };
  const Case cases[] = {
      {{"route", "add"}, "  RTNETLINK answers: File exists\n", "ip route add: exit status 1: RTNETLINK answers: File exists"},
      {{"route", "add"}, " \r\n\t", "ip route add: exit status 1"},
      {{}, "", "ip : exit status 1"},
  };
  for (const auto& c : cases) {
    Error err = CommandError("ip", c.args, cause, c.output);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_TRUE(Is(err, cause));
  }
}

}  // namespace
}  // namespace tavrin::platform
