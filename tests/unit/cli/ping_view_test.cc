/*
 * Checks pingAttemptLine, which turns one ping attempt's daemon reply, or its request failure,
 * into a line of output and a flag choosing standard error. Successful replies show the round-trip
 * time to two decimals (12.345 becomes 12.35ms) and name the reply's target. Failures name the
 * target as typed, whatever the reply's target says, with the reason or "request timeout". Request
 * errors and undecodable replies go to standard error, prefixed with the attempt number.
 */
#include "cli/ping_view.h"

#include <gtest/gtest.h>

namespace tavrin::cli {
namespace {

TEST(PingView, AttemptLines) {
  struct Case {
    const char* name;
    Result<std::string> body;
    std::string text;
    bool toStderr;
  };
  const std::vector<Case> cases = {
      {"reply, two decimals", std::string(R"({"rtt_ms":12.345,"success":true,"target":"100.64.0.2"})"),
       "  reply from 100.64.0.2: time=12.35ms\n", false},
      {"timeout names the target as typed", std::string(R"({"error":"timeout","success":false,"target":"100.64.0.2"})"),
       "  no reply from bravo: timeout\n", false},
      {"unknown peer", std::string(R"({"error":"unknown peer","success":false,"target":"bravo"})"),
       "  no reply from bravo: unknown peer\n", false},
      {"failure without a reason", std::string(R"({"success":false})"), "  request timeout for bravo\n", false},
      {"request error", Fail(std::string("cannot connect to tavrin daemon: dial unix /x: no such file or directory")),
       "  ping 3: cannot connect to tavrin daemon: dial unix /x: no such file or directory\n", true},
      {"undecodable reply", std::string(R"({"success":"yes"})"),
       "  ping 3: invalid daemon response: key \"success\": string is not a boolean\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pingLine line = pingAttemptLine(3, "bravo", c.body);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.toStderr, c.toStderr);
  }
}

}  // namespace
}  // namespace tavrin::cli
