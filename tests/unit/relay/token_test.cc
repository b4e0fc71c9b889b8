/*
 * Checks MembershipTokenExpiry. It reads a token of exactly four dot-separated fields whose first
 * is "v1" and returns the third as seconds since the epoch. It returns nothing when the token's
 * shape or the number does not fit.
 */
#include "relay/token.h"

#include <gtest/gtest.h>

namespace tavrin::relay {
namespace {

TEST(MembershipTokenExpiry, ReadsTheThirdFieldOfAV1Token) {
  struct Case {
    const char* token;
    std::optional<int64_t> expiry;
  };
  // A single leading + or - is allowed. An empty field, a space, a stray character, a second sign,
  // "V1" or "v2", three or five fields, or a number beyond int64 all give no expiry.
  const Case cases[] = {
      {"v1.n0123.1700000000.mac", 1700000000},
      {"v1.n0123.-5.mac", -5},
      {"v1.n0123.+42.mac", 42},
      {"v1...", std::nullopt},
      {"v2.n0123.1700000000.mac", std::nullopt},
      {"V1.n0123.1700000000.mac", std::nullopt},
      {"v1.n0123.1700000000", std::nullopt},
      {"v1.n0123.1700000000.mac.extra", std::nullopt},
      {"v1.n0123.17000x0000.mac", std::nullopt},
      {"v1.n0123. 1700000000.mac", std::nullopt},
      {"v1.n0123.+-1.mac", std::nullopt},
      {"v1.n0123.99999999999999999999.mac", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = MembershipTokenExpiry(c.token);
    ASSERT_EQ(got.has_value(), c.expiry.has_value()) << c.token;
    if (c.expiry) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), *c.expiry)
          << c.token;
    }
  }
}

TEST(MembershipTokenExpiry, AnExpiryBeyondTheClockIsTheClocksEnd) {
  // 9223372036854775807 is the largest int64. That many seconds lie beyond what the clock's
  // time_point can count, so the result is clamped to max().
  auto got = MembershipTokenExpiry("v1.n.9223372036854775807.m");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, std::chrono::system_clock::time_point::max());
}

}  // namespace
}  // namespace tavrin::relay
