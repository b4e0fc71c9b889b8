/*
 * Tests for version strings: normalizedSemver's "v"-prefixed output with its validity flag, and
 * CompareSemver's ordering, checked in both directions over every pair in an ascending list.
 */
#include "client/semver.h"

#include <gtest/gtest.h>

namespace tavrin::client {
namespace {

TEST(NormalizedSemver, FormsAndValidity) {
  struct Case {
    std::string in;
    std::string out;
    bool valid;
  };
  // Spaces are trimmed and "v" is prepended even to invalid input. One or two numeric parts are
  // valid, but a pre-release needs all three (1.2-rc1). Leading zeros are refused in numeric parts
  // and numeric pre-release identifiers, but "0alpha" is allowed. Empty identifiers and an
  // uppercase V are refused.
  const Case cases[] = {
      {"0.2.0", "v0.2.0", true},
      {" v1.2.3 ", "v1.2.3", true},
      {"0.3", "v0.3", true},
      {"1", "v1", true},
      {"1.0.0-rc.1+build.5", "v1.0.0-rc.1+build.5", true},
      {"1.0.0+20260101", "v1.0.0+20260101", true},
      {"1.0.0-0alpha", "v1.0.0-0alpha", true},
      {"", "v", false},
      {"latest", "vlatest", false},
      {"01.2.3", "v01.2.3", false},
      {"1.02.3", "v1.02.3", false},
      {"1.2.3-01", "v1.2.3-01", false},
      {"1.2.3-", "v1.2.3-", false},
      {"1.2.3-a..b", "v1.2.3-a..b", false},
      {"1.2.3+", "v1.2.3+", false},
      {"1.2-rc1", "v1.2-rc1", false},
      {"1.2.3.4", "v1.2.3.4", false},
      {"V1.2.3", "vV1.2.3", false},
  };
  for (const auto& c : cases) {
    auto [out, valid] = normalizedSemver(c.in);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(valid, c.valid) << c.in;
  }
}

TEST(CompareSemver, Precedence) {
  // Strictly ascending.
  const std::string order[] = {
      "v0.2.0",           "v0.3.0-rc1",     "v0.3",          "v1.0.0-alpha",   "v1.0.0-alpha.1",
      "v1.0.0-alpha.beta", "v1.0.0-beta",   "v1.0.0-beta.2", "v1.0.0-beta.11", "v1.0.0-rc.1",
      "v1.0.0",           "v1.0.1",         "v1.2.0",        "v1.10.0",        "v2",
      "v10.0.0",          "v99999999999999999999.0.0",
  };
  // Comparing both i,j and j,i checks antisymmetry as well as order. The last entry's major
  // exceeds the 64-bit unsigned range, so the comparison must handle numbers larger than that.
  for (size_t i = 0; i < std::size(order); ++i) {
    for (size_t j = 0; j < std::size(order); ++j) {
      int want = i < j ? -1 : i > j ? 1 : 0;
      int got = CompareSemver(order[i], order[j]);
      EXPECT_EQ((got > 0) - (got < 0), want) << order[i] << " vs " << order[j];
    }
  }
  // Missing parts count as zero and build metadata is ignored. The list also shows a pre-release
  // ranking below its release: v0.3.0-rc1 before v0.3.
  EXPECT_EQ(CompareSemver("v1", "v1.0.0"), 0);
  EXPECT_EQ(CompareSemver("v1.0.0+a", "v1.0.0+b"), 0);
}

}  // namespace
}  // namespace tavrin::client
