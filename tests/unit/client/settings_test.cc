/*
 * Tests the client's settings checks: the inclusive MTU range, the rules an update URL must meet,
 * and the URL parser from client/url.h.
 */
#include "client/settings.h"

#include <gtest/gtest.h>

#include "client/url.h"

namespace tavrin::client {
namespace {

// 1280 and 1984 are the inclusive bounds, and every value outside them, negatives included, gets
// the same message.
TEST(ValidateMTU, BoundsAreInclusive) {
  for (int64_t ok : {1280, 1420, 1984}) EXPECT_TRUE(ValidateMTU(ok)) << ok;
  for (int64_t bad : {0, 1279, 1985, 8920, -1}) {
    auto r = ValidateMTU(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "mtu must be between 1280 and 1984");
  }
}

// Surrounding whitespace is trimmed and blank input is accepted as empty. The scheme is matched
// without regard to case, yet the accepted URL keeps its original case.
TEST(NormalizeUpdateURL, AcceptsOnlyAbsoluteHTTPSWithoutUserInfo) {
  struct Case {
    std::string in;
    std::string want;  // "!" for a refusal
  } cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"  https://releases.example/api/v1/version \n", "https://releases.example/api/v1/version"},
      {"HTTPS://Releases.Example:8443/api/v1/version?x=1", "HTTPS://Releases.Example:8443/api/v1/version?x=1"},
      {"https://[fd00::1]:443/v", "https://[fd00::1]:443/v"},
      {"http://releases.example/api/v1/version", "!"},
      {"https://user:pw@releases.example/", "!"},
      {"https://@releases.example/", "!"},
      {"https:releases.example/path", "!"},   // opaque
      {"https:///api/v1/version", "!"},       // no host
      {"https://releases.example:80x/", "!"},  // port not numeric
      {"https://bad host/", "!"},
      {"https://releases.example/%zz", "!"},
      {"releases.example/api/v1/version", "!"},
      {"https://releases.example/\x01", "!"},
  };
  for (const auto& c : cases) {
    auto got = NormalizeUpdateURL(c.in);
    if (c.want == "!") {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "update URL must be an absolute HTTPS URL without user info");
    } else {
      ASSERT_TRUE(got) << c.in << ": " << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The scheme is lower-cased while the host keeps its case. Hostname and Port split the host,
// dropping IPv6 brackets. RequestURI joins the still-escaped path and the query, giving "/" for an
// empty path, and the fragment is kept apart.
TEST(ParseURL, SplitsTheParts) {
  auto u = ParseURL("HTTPS://Host.Example:8443/a%20b/c?q=1&r=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "Host.Example:8443");
  EXPECT_EQ(u->Hostname(), "Host.Example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?q=1&r=2");
  EXPECT_EQ(u->fragment, "frag");

  auto v6 = ParseURL("https://[fd00::1]/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "fd00::1");
  EXPECT_EQ(v6->Port(), "");

  auto bare = ParseURL("https://example");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->RequestURI(), "/");

  // An unclosed IPv6 bracket and a missing scheme are both parse errors.
  EXPECT_FALSE(ParseURL("https://[fd00::1/"));
  EXPECT_FALSE(ParseURL(":nothing"));
}

}  // namespace
}  // namespace tavrin::client
