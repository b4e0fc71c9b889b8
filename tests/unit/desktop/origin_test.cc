/*
 * Checks, through one table, that the desktop normalizers turn every spelling of an address into
 * one canonical text or one exact error. A small enum picks which of the four entry points a row
 * goes through. normalize folds success and failure into a single comparable string, and labels
 * builds host names of an exact length to probe the length limits. Each row runs on its own under
 * a trace of its input, so a failing row names itself.
 */
#include "desktop/origin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tavrin::desktop {
namespace {

// Selects the entry point a row is run through. The two authority kinds differ only in the scheme
// passed, which decides which port counts as the default one to drop.
enum class Kind { Origin, HttpAuthority, HttpsAuthority, Hostname };

// The normalized text, or "error: " and the message.
std::string normalize(Kind kind, const std::string& text) {
  // Default-constructed, then assigned in the branch that matches; each enumerator has a branch,
  // so r is set before it is read.
  Result<std::string> r;
  switch (kind) {
    case Kind::Origin: r = normalizeDesktopOrigin(text); break;
    case Kind::HttpAuthority: r = normalizeDesktopAuthority(text, "http"); break;
    case Kind::HttpsAuthority: r = normalizeDesktopAuthority(text, "https"); break;
    case Kind::Hostname: r = normalizeDesktopHostname(text); break;
  }
  // Failures get the "error: " prefix so expected successes and errors share one string column,
  // and a mismatch prints both texts in full.
  return r ? *r : "error: " + r.error().message();
}

// A valid host name of exactly n bytes: labels of 63 bytes joined by dots.
std::string labels(size_t n) {
  std::string out;
  // Dots count toward n and no label exceeds 63 bytes. For example, n = 253 gives 63 a's, a dot
  // (64), 63 a's (127), a dot (128), 63 a's (191), a dot (192), then min(63, 61) = 61 a's, ending
  // at exactly 253. With n = 254 the last label is 62, so every label is valid and only the total
  // is too long.
  while (out.size() < n) {
    if (!out.empty()) out += '.';
    out += std::string(std::min<size_t>(63, n - out.size()), 'a');
  }
  return out;
}

TEST(DesktopNormalization, OneCanonicalTextPerAddress) {
  // kind picks the entry point, in is the raw text, and want is either the canonical text or the
  // error exactly as normalize renders it.
  struct Case {
    Kind kind;
    std::string in;
    std::string want;
  };
  // Expected texts for the error families that many rows share; rows with a one-off message spell
  // it inline.
  const std::string badAuthority = "error: invalid HTTP authority";
  const std::string badHost = "error: invalid HTTP hostname";
  const std::string badPort = "error: invalid HTTP port";
  const std::string notOrigin = "error: must be an absolute HTTP(S) origin";
  const std::string badZone = "error: invalid IPv6 zone";
  const Case cases[] = {
      // Host headers of a panel on 127.0.0.1:38524 and the near misses around it.
      {Kind::HttpAuthority, "127.0.0.1:38524", "127.0.0.1:38524"},
      {Kind::HttpAuthority, "localhost:38524", "localhost:38524"},
      {Kind::HttpAuthority, "LOCALHOST:38524", "localhost:38524"},
      {Kind::HttpAuthority, "127.0.0.1:38525", "127.0.0.1:38525"},
      // Default ports go, and only written exactly so; other ports stay as written.
      {Kind::HttpAuthority, "127.0.0.1:80", "127.0.0.1"},
      {Kind::HttpAuthority, "127.0.0.1", "127.0.0.1"},
      {Kind::HttpAuthority, "127.0.0.1:080", "127.0.0.1:080"},
      {Kind::HttpAuthority, "127.0.0.1:443", "127.0.0.1:443"},
      {Kind::HttpsAuthority, "127.0.0.1:443", "127.0.0.1"},
      {Kind::HttpsAuthority, "127.0.0.1:80", "127.0.0.1:80"},
      // Ports out of range or empty.
      {Kind::HttpAuthority, "127.0.0.1:0", badPort},
      {Kind::HttpAuthority, "127.0.0.1:65535", "127.0.0.1:65535"},
      {Kind::HttpAuthority, "127.0.0.1:65536", badPort},
      {Kind::HttpAuthority, "127.0.0.1:99999999999999999999", badPort},
      {Kind::HttpAuthority, "127.0.0.1:", badPort},
      {Kind::HttpAuthority, "127.0.0.1:38524x", badAuthority},
      // IPv6 in canonical form, inside brackets.
      {Kind::HttpAuthority, "[::1]:38524", "[::1]:38524"},
      {Kind::HttpAuthority, "[0:0:0:0:0:0:0:1]:38524", "[::1]:38524"},
      {Kind::HttpAuthority, "[0:0:0:0:0:0:0:1]", "[::1]"},
      {Kind::HttpAuthority, "[::FFFF:127.0.0.1]:38524", "127.0.0.1:38524"},
      {Kind::HttpAuthority, "[2001:DB8::0:1]:80", "[2001:db8::1]"},
      {Kind::HttpAuthority, "[::1", badAuthority},
      {Kind::HttpAuthority, "[]:38524", "error: HTTP authority has no host"},
      {Kind::HttpAuthority, ":38524", "error: HTTP authority has no host"},
      // Zones: only after an IPv6 address, written as %25 in an authority.
      {Kind::HttpAuthority, "[fe80::1%25eth0]:38524", "[fe80::1%eth0]:38524"},
      {Kind::HttpAuthority, "[127.0.0.1%25eth0]:38524", "error: zone is only valid for IPv6"},
      {Kind::HttpAuthority, "[fe80::1%eth0]:38524", badAuthority},
      {Kind::HttpAuthority, "[fe80::1%25]:38524", badZone},
      {Kind::HttpAuthority, "localhost%25eth0:38524", badHost},
      {Kind::HttpAuthority, "127.0.0.1%2e:38524", badAuthority},
      // Trailing dots, case and characters a host name cannot have.
      {Kind::HttpAuthority, "localhost.:38524", badHost},
      {Kind::HttpAuthority, "127.0.0.1.:38524", badHost},
      {Kind::HttpAuthority, "Panel.Example.COM", "panel.example.com"},
      {Kind::HttpAuthority, "-panel.example", badHost},
      {Kind::HttpAuthority, "panel_x.example", badHost},
      {Kind::HttpAuthority, "a..b", badHost},
      {Kind::HttpAuthority, std::string(64, 'a') + ".example", badHost},
      {Kind::HttpAuthority, std::string(63, 'a') + ".example", std::string(63, 'a') + ".example"},
      // Anything that is more than an authority.
      {Kind::HttpAuthority, "", badAuthority},
      {Kind::HttpAuthority, "127.0.0.1:38524/", badAuthority},
      {Kind::HttpAuthority, "user@127.0.0.1:38524", badAuthority},
      {Kind::HttpAuthority, "127.0.0.1:38524?x", badAuthority},
      {Kind::HttpAuthority, "127.0.0.1:38524#x", badAuthority},
      {Kind::HttpAuthority, "127.0.0.1\\:38524", badAuthority},
      {Kind::HttpAuthority, "127.0.0.1 :38524", "error: invalid whitespace in HTTP authority"},
      {Kind::HttpAuthority, "127.0.0.1:38524\t", "error: invalid whitespace in HTTP authority"},
      {Kind::HttpAuthority, std::string("127.0.0.1\x7f"), "error: invalid whitespace in HTTP authority"},
      // Origins as browsers send them, and what is not one.
      {Kind::Origin, "http://127.0.0.1:38524", "http://127.0.0.1:38524"},
      {Kind::Origin, "HTTP://127.0.0.1:38524", "http://127.0.0.1:38524"},
      {Kind::Origin, "http://127.0.0.1:80", "http://127.0.0.1"},
      {Kind::Origin, "https://[0::1]:443", "https://[::1]"},
      {Kind::Origin, "http://localhost:38524", "http://localhost:38524"},
      {Kind::Origin, "null", notOrigin},
      {Kind::Origin, "", notOrigin},
      {Kind::Origin, "ftp://127.0.0.1:38524", notOrigin},
      {Kind::Origin, "http://127.0.0.1:38524/", notOrigin},
      {Kind::Origin, "http://127.0.0.1:38524?", notOrigin},
      {Kind::Origin, "http://127.0.0.1:38524#", notOrigin},
      {Kind::Origin, "http://u@127.0.0.1:38524", notOrigin},
      {Kind::Origin, "http:127.0.0.1", notOrigin},
      {Kind::Origin, "http://127.0.0.1:0", badPort},
      // Host names on their own.
      {Kind::Hostname, "::ffff:10.0.0.1", "10.0.0.1"},
      {Kind::Hostname, "FE80::A%Eth0", "fe80::a%Eth0"},
      {Kind::Hostname, "fe80::a%eth0:1", badZone},
      {Kind::Hostname, "fe80::a%eth 0", badZone},
      {Kind::Hostname, "127.000.000.001", "127.000.000.001"},
      {Kind::Hostname, std::string(64, 'a'), badHost},
      {Kind::Hostname, labels(253), labels(253)},
      {Kind::Hostname, labels(254), badHost},
  };
  // EXPECT_EQ rather than ASSERT keeps the loop going, so every failing row is reported in one
  // run, each tagged with its input by SCOPED_TRACE.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize(c.kind, c.in), c.want);
  }
}

}  // namespace
}  // namespace tavrin::desktop
