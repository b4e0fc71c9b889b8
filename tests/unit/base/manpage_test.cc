// Text that roff would otherwise take for requests, escapes or options of its own.
#include "base/manpage.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

// RoffText guards a . or ' at the start of a line with \&, but not one mid-line. It writes a
// backslash as \e and a hyphen as \-, writes non-ASCII characters as \[uXXXX], drops control
// characters, and shows an invalid byte as U+FFFD.
TEST(RoffText, ReadsLiterally) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain text", "plain text"},
      {".TH at a line start", "\\&.TH at a line start"},
      {"'br at a line start\nand .not here", "\\&'br at a line start\nand .not here"},
      {"a\\fBbold", "a\\efBbold"},
      {"--tls-pin", "\\-\\-tls\\-pin"},
      {"sha256:… — ✓", "sha256:\\[u2026] \\[u2014] \\[u2713]"},
      {"bell\a and invalid \xff byte", "bell and invalid \\[uFFFD] byte"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RoffText(in), want) << in;
}

// Description lines that begin with spaces are wrapped in .nf/.fi so roff keeps their spacing
// unfilled, while plain lines stay in the filled paragraph.
TEST(RenderMan, IndentedLinesKeepTheirLayout) {
  ManPage page{.name = "x", .section = 8, .version = "1", .summary = "s", .synopsis = "x [flags]",
               .description = "Filled text.\n  GET  /nodes   every node\n  POST /approve\nMore text."};
  const std::string out = RenderMan(page);
  EXPECT_NE(out.find(".PP\nFilled text.\n.nf\n  GET  /nodes   every node\n  POST /approve\n.fi\nMore text.\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace tavrin
