/*
 * Tests the checks on advertised subnet routes. Parse splits a comma list into trimmed pieces.
 * ParseOne turns one piece into a canonical IPv4 prefix or an error message naming the input.
 * Validate checks the count, applies ParseOne to each entry, then removes duplicates and sorts
 * with comparePrefixes.
 */
#include "routes/routes.h"

#include <gtest/gtest.h>

namespace tavrin::routes {
namespace {

using Strs = std::vector<std::string>;

TEST(RoutesParse, SplitsTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(Parse(" 10.0.0.0/8 ,, 192.168.1.0/24 "), (Strs{"10.0.0.0/8", "192.168.1.0/24"}));
  // Parse keeps duplicates and order; only Validate removes and sorts them.
  EXPECT_EQ(Parse("b,a,b"), (Strs{"b", "a", "b"}));
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Parse(" , ").empty());
}

TEST(RoutesParseOne, ChecksInOrder) {
  struct Case {
    std::string in;
    std::string want;  // canonical prefix, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8", true},
      {"  192.168.1.0/24\t", "192.168.1.0/24", true},
      {"100.128.0.0/16", "100.128.0.0/16", true},
      {"100.63.255.0/24", "100.63.255.0/24", true},
      {"10.0.0.1", R"(route "10.0.0.1" is not a CIDR prefix)", false},
      {" nonsense ", R"(route "nonsense" is not a CIDR prefix)", false},
      {"10.0.0.0/33", R"(route "10.0.0.0/33" is not a CIDR prefix)", false},
      {"fd00::/8", R"(route "fd00::/8": only IPv4 prefixes can be routed)", false},
      {"::ffff:10.0.0.0/104", R"(route "::ffff:10.0.0.0/104": only IPv4 prefixes can be routed)", false},
      {"10.1.2.3/16", R"(route "10.1.2.3/16" has host bits set; did you mean 10.1.0.0/16?)", false},
      // Host bits are reported before breadth.
      {"10.1.0.0/7", R"(route "10.1.0.0/7" has host bits set; did you mean 10.0.0.0/7?)", false},
      {"10.0.0.0/7", R"(route "10.0.0.0/7" is too broad: a subnet route is a LAN, not an exit node)", false},
      {"0.0.0.0/0", R"(route "0.0.0.0/0" is too broad: a subnet route is a LAN, not an exit node)", false},
      {"100.64.1.0/24", R"(route "100.64.1.0/24" overlaps the mesh range 100.64.0.0/10)", false},
      {"100.0.0.0/8", R"(route "100.0.0.0/8" overlaps the mesh range 100.64.0.0/10)", false},
      {"100.127.255.255/32", R"(route "100.127.255.255/32" overlaps the mesh range 100.64.0.0/10)", false},
  };
  for (const auto& c : cases) {
    auto got = ParseOne(c.in);
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? got->String() : got.error().message(), c.want) << c.in;
  }
}

TEST(RoutesValidate, DeduplicatesAndSorts) {
  auto got = Validate({"192.168.1.0/24", "10.0.0.0/16", "10.0.0.0/8", " 192.168.1.0/24", "9.255.0.0/16"});
  ASSERT_TRUE(got.has_value());
  // Addresses compare as numbers, so 9.255 sorts before 10. At equal addresses the shorter prefix
  // comes first. The copy with a leading space collapses into its duplicate because parsing trims
  // first.
  EXPECT_EQ(Strings(*got), (Strs{"9.255.0.0/16", "10.0.0.0/8", "10.0.0.0/16", "192.168.1.0/24"}));
  EXPECT_EQ(Join(*got), "9.255.0.0/16,10.0.0.0/8,10.0.0.0/16,192.168.1.0/24");
  ASSERT_TRUE(Validate({}).has_value());
  EXPECT_TRUE(Validate({})->empty());
  EXPECT_TRUE(Strings({}).empty());
  EXPECT_EQ(Join({}), "");
}

TEST(RoutesValidate, CountsBeforeDeduplicating) {
  // The limit of 32 applies to the raw list, so 33 copies of one route fail even though they would
  // collapse to one.
  EXPECT_EQ(Validate(Strs(33, "10.0.0.0/8")).error().message(), "33 routes advertised, at most 32 allowed");
  auto ok = Validate(Strs(32, "10.0.0.0/8"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->size(), 1u);
}

TEST(RoutesValidate, ReturnsTheFirstFailureUnwrapped) {
  // Validate stops at the first bad entry, so the IPv6 route after it goes unreported, and the
  // error carries no cause.
  auto got = Validate({"10.0.0.0/8", "10.1.2.3/16", "fd00::/8"});
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), R"(route "10.1.2.3/16" has host bits set; did you mean 10.1.0.0/16?)");
  EXPECT_FALSE(got.error().cause());
}

TEST(RoutesCompare, AddressNumericallyThenShorterFirst) {
  auto p = [](const char* s) { return *netip::Prefix::Parse(s); };
  struct Case {
    const char *a, *b;
    int sign;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.0.0.0/16", -1},
      {"10.0.0.0/16", "10.0.0.0/8", 1},
      {"9.0.0.0/8", "10.0.0.0/8", -1},
      {"10.0.0.0/24", "10.0.1.0/24", -1},
      {"192.168.0.0/16", "20.0.0.0/8", 1},
      {"10.0.0.0/8", "10.0.0.0/8", 0},
  };
  for (const auto& c : cases) {
    int got = comparePrefixes(p(c.a), p(c.b));
    // Only the sign of comparePrefixes is checked, so the result is reduced to -1, 0 or 1.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace tavrin::routes
