/*
 * Tests AlignColumns, which lays out tab-separated cells in columns padded to two spaces past the
 * widest cell, measuring width in characters, not bytes. A line without tabs ends a block, and the
 * next block computes its own widths. A column's width counts only the lines that have that
 * column, and the last cell of a line is written unpadded.
 */
#include "base/table.h"

#include <gtest/gtest.h>

namespace tavrin {
namespace {

TEST(AlignColumns, Layouts) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"widths count characters, not bytes",
       "PUBLIC KEY\tENDPOINT\tHANDSHAKE\n"
       "abcdefgh\xe2\x80\xa6\t-\ttrue\n"
       "\xc2\xb5s\t1.2.3.4:5\tfalse\n",
       "PUBLIC KEY  ENDPOINT   HANDSHAKE\n"
       "abcdefgh\xe2\x80\xa6   -          true\n"
       "\xc2\xb5s          1.2.3.4:5  false\n"},
      {"a line without cells starts new widths",
       "a\tb\nlonger-cell\tc\n\nx\ty\n",
       "a            b\nlonger-cell  c\n\nx  y\n"},
      {"an empty last cell leaves the padding", "k\t\nkey\tv\n", "k    \nkey  v\n"},
      {"a column spans only the lines that have it",
       "a\tbb\tc\naaa\tb\n",
       "a    bb  c\naaa  b\n"},
      {"empty cells are padded too", "\tx\nab\ty\n", "    x\nab  y\n"},
      {"no final line break", "a\tb", "a  b"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(AlignColumns(c.in), c.want) << c.name;
}

}  // namespace
}  // namespace tavrin
