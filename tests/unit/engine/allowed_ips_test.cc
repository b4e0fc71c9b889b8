/*
 * Tests how a peer's allowed IPs and approved routes are split into kept and ignored lists, given
 * the mesh prefix and the peer's mesh address. The rows expect the peer's own /32 first, and only
 * when that address is IPv4 inside the mesh. Then come approved IPv4 routes that pass the checks,
 * each kept once. Any other allowed IP, and every failing route, goes to ignored.
 */
#include <gtest/gtest.h>

#include "engine/allowed_ips.h"

namespace tavrin::engine {
namespace {

using Texts = std::vector<std::string>;

struct Case {
  const char* name;
  const char* meshAddr;
  Texts allowedIPs;
  Texts routes;
  Texts wantAllowed;
  Texts wantIgnored;
};

TEST(PeerAllowedIPsWithRoutes, Table) {
  auto mesh = *netip::Prefix::Parse("100.64.0.0/10");
  const Case cases[] = {
      {"repeated route and host bits", "100.64.1.2", {"100.64.1.2/32", "10.0.0.0/24", "10.0.1.5/24"},
       {"10.0.0.0/24", "10.0.0.0/24"}, {"100.64.1.2/32", "10.0.0.0/24"}, {"10.0.0.0/24", "10.0.1.5/24"}},
      {"outside the mesh range", "192.168.1.5", {"192.168.1.5/32", "10.0.0.0/24"}, {"10.0.0.0/24"}, {},
       {"192.168.1.5/32", "10.0.0.0/24", "10.0.0.0/24"}},
      {"unparsable address", "not-an-ip", {"a"}, {"b"}, {}, {"a", "b"}},
      {"IPv6 address", "fd7a::1", {}, {"10.0.0.0/24"}, {}, {"10.0.0.0/24"}},
      {"IPv6 allowed IP", "100.64.1.2", {"fd7a::1/128", "100.64.1.2/32"}, {}, {"100.64.1.2/32"}, {"fd7a::1/128"}},
      {"only the own /32", "100.64.1.2", {"100.64.1.2/24", "100.64.1.3/32", "bogus"}, {}, {"100.64.1.2/32"},
       {"100.64.1.2/24", "100.64.1.3/32", "bogus"}},
      {"routes that fail the checks", "100.64.1.2", {},
       {"10.0.0.1/24", "100.64.0.0/16", "10.0.0.0/7", "fd00::/64", "172.16.0.0/12"},
       {"100.64.1.2/32", "172.16.0.0/12"}, {"10.0.0.1/24", "100.64.0.0/16", "10.0.0.0/7", "fd00::/64"}},
      {"approved route without allowed IP", "100.64.1.2", {}, {"192.168.0.0/16"},
       {"100.64.1.2/32", "192.168.0.0/16"}, {}},
      {"allowed IP that no route approves", "100.64.1.2", {"192.168.0.0/16"}, {}, {"100.64.1.2/32"},
       {"192.168.0.0/16"}},
  };
  for (const auto& c : cases) {
    auto got = PeerAllowedIPsWithRoutes(mesh, c.meshAddr, c.allowedIPs, c.routes);
    EXPECT_EQ(got.allowed, c.wantAllowed) << c.name;
    EXPECT_EQ(got.ignored, c.wantIgnored) << c.name;
  }
}

// With no routes, only the own /32 survives.
TEST(PeerAllowedIPs, RoutedIPsNeedApproval) {
  auto mesh = *netip::Prefix::Parse("100.64.0.0/10");
  auto got = PeerAllowedIPs(mesh, "100.64.1.2", {"100.64.1.2/32", "10.0.0.0/24"});
  EXPECT_EQ(got.allowed, Texts{"100.64.1.2/32"});
  EXPECT_EQ(got.ignored, Texts{"10.0.0.0/24"});
}

}  // namespace
}  // namespace tavrin::engine
