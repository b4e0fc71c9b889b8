#include "service/windows_command_line.h"

#include <gtest/gtest.h>

#include <random>

namespace tavrin::service {
namespace {

TEST(WindowsCommandLine, QuotesEachWord) {
  struct Case {
    std::string word, quoted;
  } cases[] = {
      {"", R"("")"},
      {"up", "up"},
      {R"(C:\Program Files\tavrin\tavrin.exe)", R"("C:\Program Files\tavrin\tavrin.exe")"},
      {R"(C:\tavrin\tavrin.exe)", R"(C:\tavrin\tavrin.exe)"},
      {"a\tb", "\"a\tb\""},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(a\\"b)", R"(a\\\\\"b)"},
      // Only a backslash run before a quote (or the closing quote) is doubled.
      {R"(--tls-ca=C:\My Certs\)", R"("--tls-ca=C:\My Certs\\")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(say "hi" \\)", R"("say \"hi\" \\\\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeWindowsArg(c.word), c.quoted) << c.word;
    EXPECT_EQ(splitWindowsCommandLine(c.quoted), std::vector<std::string>{c.word}) << c.quoted;
  }
}

// Command lines written by hand, split as the C runtime splits them.
TEST(WindowsCommandLine, SplitsLikeTheRuntime) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
  } cases[] = {
      {R"("a b c" d e)", {"a b c", "d", "e"}},
      {R"("ab\"c" "\\" d)", {R"(ab"c)", R"(\)", "d"}},
      {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
      {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
      {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
      // A doubled quote inside quotes is a literal quote that also ends the quoted part.
      {R"(a"b"" c d)", {R"(ab")", "c", "d"}},
      {"  \t lead  trail\t ", {"lead", "trail"}},
      {R"("" x "")", {"", "x", ""}},
      {"", {}},
      {R"(tail\\)", {R"(tail\\)"}},
      {R"("open quote never closed)", {"open quote never closed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitWindowsCommandLine(c.line), c.words) << c.line;
}

TEST(WindowsCommandLine, ReadArgReturnsTheRest) {
  auto [word, rest] = readWindowsArg(R"("C:\Program Files\t.exe" up --server=a:1)");
  EXPECT_EQ(word, R"(C:\Program Files\t.exe)");
  EXPECT_EQ(rest, "up --server=a:1");
  auto [last, none] = readWindowsArg("only");
  EXPECT_EQ(last, "only");
  EXPECT_EQ(none, "");
}

// Words built from the pieces that trip quoting up, in random combinations.
TEST(WindowsCommandLine, RoundTripsHostileWords) {
  const std::vector<std::string> pieces = {
      " ", "\t", "\"", "\\", "\\\\", "\\\\\\", "\\\"", "\"\"", "a", "--x=", "é", "名", "\xF0\x9F\x94\x91", "'", "%", "^",
  };
  std::mt19937 rng(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::string> words(1 + rng() % 5);
    for (auto& w : words) {
      size_t n = rng() % 7;  // 0 gives the empty word
      for (size_t i = 0; i < n; ++i) w += pieces[rng() % pieces.size()];
    }
    std::string line = windowsCommandLine(words);
    ASSERT_EQ(splitWindowsCommandLine(line), words) << line;
  }
}

}  // namespace
}  // namespace tavrin::service
