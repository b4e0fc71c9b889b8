/*
 * Checks ValidateDNSDomain against a table of domains, each paired with the exact error message
 * expected, or an empty string when the domain must pass. The cases cover the length limits (63
 * bytes per label, 253 in all), stray dots, hyphens at label edges and characters outside letters,
 * digits and hyphens. They also fix the order of the checks, so a domain that breaks several rules
 * reports only the first one found. Each result is turned into a string before comparing, so one
 * equality check covers both passing and failing domains.
 */
#include <gtest/gtest.h>

#include "platform/platform.h"

namespace tavrin::platform {
namespace {

TEST(ValidateDNSDomain, FirstBrokenRuleDecides) {
  // 63 bytes is the longest label allowed, 64 the shortest refused.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 127 two-byte labels "a." less the last dot: 253 bytes; one more label makes 255.
  std::string max253;
  for (int i = 0; i < 127; ++i) max253 += i ? ".a" : "a";
  // Adding "b" to the last label makes 254 bytes, one over the limit, without adding a label.
  const std::string long254 = max253 + "b";
  struct Case {
    std::string domain;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"mesh.internal", ""},
      {"Mesh.Internal", ""},
      {"a-b.c0", ""},
      {label63 + ".x", ""},
      {max253, ""},
      {"", "dns domain is empty"},
      {long254, "dns domain \"" + long254 + "\" is longer than 253 characters"},
      {".mesh", R"(dns domain ".mesh" has a leading or trailing dot)"},
      {"mesh.", R"(dns domain "mesh." has a leading or trailing dot)"},
      {".", R"(dns domain "." has a leading or trailing dot)"},
      {"a..b", R"(dns domain "a..b" has an empty label)"},
      {label64 + ".x", "dns domain \"" + label64 + ".x\" has a label longer than 63 characters"},
      {"-a.b", R"(dns domain "-a.b" has a label starting or ending with a hyphen)"},
      {"a-.b", R"(dns domain "a-.b" has a label starting or ending with a hyphen)"},
      {"my_mesh.internal", R"(dns domain "my_mesh.internal" contains an invalid character '_')"},
      {"caf\xc3\xa9.internal", "dns domain \"caf\xc3\xa9.internal\" contains an invalid character '\xc3\xa9'"},
      {"a b", R"(dns domain "a b" contains an invalid character ' ')"},
      {"a'b", R"(dns domain "a'b" contains an invalid character '\'')"},
      {"a\tb", R"(dns domain "a\tb" contains an invalid character '\t')"},
      {"a\x01" "b", R"(dns domain "a\x01b" contains an invalid character '\x01')"},
      // A label is checked whole (length, hyphens) before its characters, labels left to right.
      {"a_b.-c", R"(dns domain "a_b.-c" contains an invalid character '_')"},
      {"-a_b.c", R"(dns domain "-a_b.c" has a label starting or ending with a hyphen)"},
      // A broken UTF-8 byte is one character, shown as the replacement character.
      {"a\xff" "b", "dns domain \"a\\xffb\" contains an invalid character '\xef\xbf\xbd'"},
  };
  for (const auto& c : cases) {
    auto st = ValidateDNSDomain(c.domain);
    // A passing result maps to "", so one string comparison covers both outcomes.
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.domain;
  }
}

}  // namespace
}  // namespace tavrin::platform
