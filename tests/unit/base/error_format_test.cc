#include <gtest/gtest.h>

#include <chrono>

#include "base/format.h"

namespace tavrin {
namespace {

const Error kSentinel = Error::Sentinel("fixed failure");

TEST(Errorf, WrapKeepsCauseThroughAnyDepth) {
  Error e1 = Errorf("inner: %w", kSentinel);
  Error e2 = Errorf("middle: %w", e1);
  Error e3 = Errorf("outer: %w", e2);
  EXPECT_EQ(e3.message(), "outer: middle: inner: fixed failure");
  EXPECT_TRUE(Is(e3, kSentinel));
  EXPECT_TRUE(Is(e3, e1));
  // %v only formats: the chain is cut there.
  Error v = Errorf("outer: %v", e2);
  EXPECT_EQ(v.message(), "outer: middle: inner: fixed failure");
  EXPECT_FALSE(Is(v, kSentinel));
  // A sentinel with the same text is still a different error.
  EXPECT_FALSE(Is(Errorf("%w", Error("fixed failure")), kSentinel));
}

TEST(Format, Verbs) {
  std::vector<std::string> list{"a", "b", "c"};
  struct Case {
    std::string got, want;
  } cases[] = {
      {Format("%v", list), "[a b c]"},
      {Format("%v", std::vector<std::string>{}), "[]"},
      {Format("%q", "say \"hi\"\n"), "\"say \\\"hi\\\"\\n\""},
      // Valid UTF-8 stays readable; bytes that are not UTF-8 are escaped one by one.
      {Format("%q", "caf\xc3\xa9 \xff\xe6\x97\x01"), "\"caf\xc3\xa9 \\xff\\xe6\\x97\\x01\""},
      {Format("%d and %d", -5, 7u), "-5 and 7"},
      {Format("%t/%t", true, false), "true/false"},
      {Format("%.2f%%", 12.345), "12.35%"},
      {Format("%.2f", 3), "3.00"},
      {Format("%s: %v", "x", Error("boom")), "x: boom"},
      {Format("%v", Error()), "<nil>"},
      {Format("retrying in %s", std::chrono::seconds(30)), "retrying in 30s"},
      {Format("%v", std::chrono::milliseconds(1500)), "1.5s"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("plain"), "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace tavrin
