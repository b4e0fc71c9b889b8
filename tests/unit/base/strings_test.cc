// Text from the network made safe for a log line or a terminal.
#include "base/strings.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(PrintableText, ControlsAndBrokenUTF8BecomeQuestionMarks) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"laptop-7", "laptop-7"},
      {"café ünïcode", "café ünïcode"},
      {"a\nb\r\tc", "a?b??c"},
      {"evil\n2026/01/01 00:00:00 [daemon] forged", "evil?2026/01/01 00:00:00 [daemon] forged"},
      {"\x1b[2J\x1b]0;title\x07", "?[2J?]0;title?"},
      {std::string("nul\0byte", 8), "nul?byte"},
      {"del\x7f", "del?"},
      {"c1 \xc2\x9b" "31m", "c1 ?31m"},  // CSI as a two-byte character
      {"nbsp\xc2\xa0ok", "nbsp\xc2\xa0ok"},
      {"bad \xff\xfe end", "bad ?? end"},
      {"cut \xe2\x82", "cut ??"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavrin
