/*
 * Tests three readers of values from a service environment: the SID syntax check, a filter that
 * trims a SID and drops it if unusable, and a decimal reader that turns anything unusable into
 * zero.
 */
#include "service/env_values.h"

#include <gtest/gtest.h>

namespace tavrin::service {
namespace {

// Per these cases, a valid SID starts with uppercase "S-1-", has at least two more dash-separated
// groups of ASCII digits, and allows no surrounding whitespace.
TEST(ValidSID, Syntax) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"S-1-5-21-1-2-3-1001", true},
      {"S-1-5-18", true},
      {"S-1-0-0", true},
      {"S-1-5", false},
      {"S-1", false},
      {"s-1-5-18", false},
      {"S-2-5-18", false},
      {"S-1-5--18", false},
      {"S-1-5-18-", false},
      {"S-1-5-x", false},
      {"S-1-5-١٨", false},  // Arabic-Indic digits are not ASCII digits
      {" S-1-5-18", false},
      {"Administrator", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidSID(c.text), c.valid) << c.text;
}

TEST(SidOrEmpty, KeepsOnlyUsableSIDs) {
  // Spaces and tabs are trimmed before the check, unlike ValidSID, which rejects a leading space.
  EXPECT_EQ(sidOrEmpty("  S-1-5-21-7-8-9-500\t"), "S-1-5-21-7-8-9-500");
  for (const char* bad : {"S-1", "S-1-5-x", "alice", ""}) EXPECT_EQ(sidOrEmpty(bad), "") << bad;
}

TEST(AtoiOrZero, DecimalOrZero) {
  struct Case {
    std::string text;
    int64_t want;
  } cases[] = {
      {"1000", 1000}, {" 42\n", 42}, {"+7", 7},   {"0", 0},   {"-1", 0},
      {"12a", 0},     {"", 0},       {"0x10", 0}, {"1 2", 0}, {"99999999999999999999", 0},
  };
  // Negative, hex, partly numeric and out-of-range inputs all read as 0, so callers cannot tell
  // them from a literal "0".
  for (const auto& c : cases) EXPECT_EQ(atoiOrZero(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tavrin::service
