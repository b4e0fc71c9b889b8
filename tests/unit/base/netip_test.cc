/*
 * Tests the IP helpers: parsing and printing of IPv4 and IPv6 addresses, prefix containment,
 * overlap and masking, and splitting, joining and parsing host:port strings. Addresses print in
 * canonical form. The parsers return a result that is false on refusal and carries an error
 * message.
 */
#include <gtest/gtest.h>

#include "base/netip.h"

namespace tavrin::netip {
namespace {

// IPv4 needs four decimal parts, each at most 255 and without leading zeros. IPv6 prints
// lowercase, with the longest run of zero groups collapsed to ::. In "2001:db8:0:0:1:0:0:1" two
// runs tie, and the first one wins. A single zero group is never collapsed.
TEST(Addr, ParseAndPrint) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"100.64.0.1", "100.64.0.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"01.2.3.4", nullptr},
      {"1.2.3.4.", nullptr},
      {"::", "::"},
      {"::1", "::1"},
      {"fd00::1", "fd00::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:DB8::", "2001:db8::"},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:3:4:5:6:7:8", "1:0:3:4:5:6:7:8"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1::2::3", nullptr},
      {":1", nullptr},
      {"1:", nullptr},
      {"", nullptr},
      {"example.com", nullptr},
  };
  for (const auto& c : cases) {
    auto a = Addr::Parse(c.in);
    if (!c.want) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    ASSERT_TRUE(a) << c.in << ": " << a.error().message();
    EXPECT_EQ(a->String(), c.want);
  }
}

// Unmap strips the ::ffff: prefix from an IPv4-mapped address and leaves other IPv6 addresses
// unchanged.
TEST(Addr, UnmapTurnsMappedIntoPlainIPv4) {
  auto a = *Addr::Parse("::ffff:100.64.0.7");
  EXPECT_TRUE(a.Is4In6());
  EXPECT_EQ(a.Unmap(), *Addr::Parse("100.64.0.7"));
  EXPECT_EQ(Addr::Parse("fd00::1")->Unmap().String(), "fd00::1");
}

TEST(Prefix, ContainsOverlapsMasked) {
  auto mesh = *Prefix::Parse("100.64.0.0/10");
  EXPECT_TRUE(mesh.Contains(*Addr::Parse("100.127.255.255")));
  EXPECT_FALSE(mesh.Contains(*Addr::Parse("100.128.0.0")));
  EXPECT_TRUE(mesh.Overlaps(*Prefix::Parse("100.100.0.0/16")));
  EXPECT_TRUE(mesh.Overlaps(*Prefix::Parse("0.0.0.0/0")));
  EXPECT_FALSE(mesh.Overlaps(*Prefix::Parse("192.168.1.0/24")));
  EXPECT_EQ(Prefix::Parse("192.168.1.77/24")->Masked().String(), "192.168.1.0/24");
  EXPECT_EQ(Prefix::Parse("10.1.2.3/0")->Masked().String(), "0.0.0.0/0");
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/33"));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/08"));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0"));
}

// SplitHostPort requires a port and needs brackets around an IPv6 host; an empty host is allowed.
// Errors read "address <input>: <reason>", covering stray brackets and text after the closing
// bracket.
TEST(HostPort, SplitJoinAndParse) {
  EXPECT_EQ(SplitHostPort("example:50051")->first, "example");
  EXPECT_EQ(SplitHostPort("[fd00::1]:50051")->first, "fd00::1");
  EXPECT_EQ(SplitHostPort(":53")->first, "");
  EXPECT_FALSE(SplitHostPort("fd00::1"));
  EXPECT_FALSE(SplitHostPort("example"));
  struct Bad {
    std::string in, message;
  } bad[] = {
      {"a[b:80", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "address a]b:80: unexpected ']' in address"},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address"},
      {"[::1]]:80", "address [::1]]:80: missing port in address"},
      {"[::1]:80]", "address [::1]:80]: unexpected ']' in address"},
  };
  for (const auto& c : bad) {
    auto r = SplitHostPort(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // An IPv6 host gets brackets so its colons are not read as the port separator.
  EXPECT_EQ(JoinHostPort("fd00::1", "3478"), "[fd00::1]:3478");
  auto ap = AddrPort::Parse("[::ffff:1.2.3.4]:41641");
  ASSERT_TRUE(ap);
  EXPECT_EQ(ap->port, 41641);
  // Ports above 65535 are refused.
  EXPECT_FALSE(AddrPort::Parse("1.2.3.4:65536"));
  EXPECT_EQ(AddrPort::Parse("1.2.3.4:9")->String(), "1.2.3.4:9");
}

}  // namespace
}  // namespace tavrin::netip
