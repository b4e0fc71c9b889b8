// Host changes of the Linux platform checked with ip and nft output. Runs only inside the
// network namespace that platform_netns.sh creates for it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/command.h"
#include "platform/linux/linux_platform.h"

namespace tavrin::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Ends the whole test binary when either variable is unset, so no test changes routes or
// forwarding on a host outside the prepared namespace.
std::string Iface() {
  const char* ns = std::getenv("TAVRIN_TEST_NETNS");
  const char* iface = std::getenv("TAVRIN_TEST_IFACE");
  if (ns == nullptr || iface == nullptr) {
    ADD_FAILURE() << "run through platform_netns.sh: it changes routes and forwarding";
    std::exit(1);
  }
  return iface;
}

// Records a failed command as a test failure but returns "", so the matcher that follows fails
// instead of the test crashing.
std::string Out(const std::string& prog, const std::vector<std::string>& args) {
  auto out = RunCommand(prog, args);
  EXPECT_TRUE(out.has_value()) << out.error().message();
  return out.value_or("");
}

// Reads the first token of the sysctl file, "0" or "1".
std::string Forwarding() {
  std::ifstream in("/proc/sys/net/ipv4/ip_forward");
  std::string v;
  in >> v;
  return v;
}

// The temporary stream is flushed and closed at the end of the statement, so the write has taken
// effect before the next line runs.
void SetForwarding(const char* v) { std::ofstream("/proc/sys/net/ipv4/ip_forward") << v << '\n'; }

// Dereferences the parse result unchecked, so it is only fed literal prefixes.
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

class LinuxPlatformNetns : public ::testing::Test {
 protected:
  // Iface() runs for each fixture instance, before plat is constructed.
  const std::string iface = Iface();
  LinuxPlatform plat;
};

TEST_F(LinuxPlatformNetns, AddressAndMeshRoute) {
  ASSERT_TRUE(plat.ConfigureTUN(iface, *netip::Addr::Parse("100.64.0.7"), 32).has_value());
  // Configuring again (a new session on the same interface) is not an error.
  ASSERT_TRUE(plat.ConfigureTUN(iface, *netip::Addr::Parse("100.64.0.7"), 32).has_value());
  EXPECT_THAT(Out("ip", {"-4", "-o", "addr", "show", "dev", iface}), HasSubstr("inet 100.64.0.7/32"));
  EXPECT_THAT(Out("ip", {"-o", "link", "show", "dev", iface}), HasSubstr(",UP"));

  ASSERT_TRUE(plat.AddRoute(P("100.64.0.0/10"), iface).has_value());
  EXPECT_THAT(Out("ip", {"-4", "route", "show", "dev", iface}), HasSubstr("100.64.0.0/10 scope link"));
  // A second add of the same prefix is an error whose message carries the ip command line, its
  // exit status and its stderr.
  auto again = plat.AddRoute(P("100.64.0.0/10"), iface);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "failed to add route 100.64.0.0/10: ip -4 route add 100.64.0.0/10 dev " + iface +
                                         ": exit status 2: RTNETLINK answers: File exists");

  ASSERT_TRUE(plat.RemoveRoute(P("100.64.0.0/10"), iface).has_value());
  EXPECT_THAT(Out("ip", {"-4", "route", "show", "dev", iface}), Not(HasSubstr("100.64.0.0/10")));
  // Deleting a route that is already gone is reported as a failure too.
  auto gone = plat.RemoveRoute(P("100.64.0.0/10"), iface);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().message(), HasSubstr("failed to delete route 100.64.0.0/10: ip -4 route del"));
}

TEST_F(LinuxPlatformNetns, SubnetRoutes) {
  ASSERT_TRUE(plat.ConfigureTUN(iface, *netip::Addr::Parse("100.64.0.7"), 32).has_value());
  ASSERT_TRUE(plat.AddSubnetRoute(P("192.168.50.0/24"), iface).has_value());
  EXPECT_THAT(Out("ip", {"-4", "route", "show", "dev", iface}), HasSubstr("192.168.50.0/24"));
  // A LAN the host already reaches another way is not taken over.
  auto lan = plat.AddSubnetRoute(P("10.1.0.0/16"), iface);
  ASSERT_FALSE(lan.has_value());
  // The refused prefix must still be routed through lan0, which shows the existing route was left
  // in place.
  EXPECT_THAT(Out("ip", {"-4", "route", "show", "10.1.0.0/16"}), HasSubstr("dev lan0"));

  ASSERT_TRUE(plat.RemoveSubnetRoute(P("192.168.50.0/24"), iface).has_value());
  EXPECT_THAT(Out("ip", {"-4", "route", "show", "dev", iface}), Not(HasSubstr("192.168.50.0/24")));
  // An interface that does not exist makes the add fail.
  ASSERT_FALSE(plat.AddSubnetRoute(P("192.168.50.0/24"), "nosuch0").has_value());
}

TEST_F(LinuxPlatformNetns, SubnetRouterWithMasquerading) {
  // Starts with forwarding off, so the checks below show Enable turning it on and Disable turning
  // it back off.
  SetForwarding("0");
  const std::vector<netip::Prefix> lan{P("10.1.0.0/16"), P("192.168.7.0/24")};
  ASSERT_TRUE(plat.EnableSubnetRouter(iface, lan, true).has_value());
  EXPECT_EQ(Forwarding(), "1");
  // The masquerade rule lives in its own "tavrin" table of the ip family.
  std::string table = Out("nft", {"list", "table", "ip", "tavrin"});
  EXPECT_THAT(table, HasSubstr("type nat hook postrouting priority srcnat"));
  EXPECT_THAT(table, HasSubstr("ip saddr 100.64.0.0/10 ip daddr { 10.1.0.0/16, 192.168.7.0/24 } masquerade"));

  // Enabling again replaces the rule instead of stacking a second one.
  ASSERT_TRUE(plat.EnableSubnetRouter(iface, {P("10.1.0.0/16")}, true).has_value());
  table = Out("nft", {"list", "table", "ip", "tavrin"});
  EXPECT_THAT(table, HasSubstr("ip saddr 100.64.0.0/10 ip daddr 10.1.0.0/16 masquerade"));
  EXPECT_THAT(table, Not(HasSubstr("192.168.7.0/24")));

  ASSERT_TRUE(plat.DisableSubnetRouter(iface, lan).has_value());
  EXPECT_EQ(Forwarding(), "0");
  // Disabling removes the whole table, not just the rule.
  EXPECT_THAT(Out("nft", {"list", "tables"}), Not(HasSubstr("tavrin")));
}

// One ping from the mesh peer to the LAN host, through this namespace.
bool PeerReachesLan() {
  const char* peer = std::getenv("TAVRIN_TEST_PEER_NETNS");
  if (peer == nullptr) {
    ADD_FAILURE() << "no peer namespace";
    return false;
  }
  // One packet with a two-second wait; success is ping exiting with status 0.
  return RunCommand("ip", {"netns", "exec", peer, "ping", "-n", "-q", "-c", "1", "-W", "2", "10.1.0.2"}).has_value();
}

TEST_F(LinuxPlatformNetns, MasqueradedTrafficReachesTheLan) {
  SetForwarding("0");
  EXPECT_FALSE(PeerReachesLan());
  // Forwarding alone is not enough: the LAN host has no route back to the mesh range.
  ASSERT_TRUE(plat.EnableSubnetRouter(iface, {P("10.1.0.0/16")}, false).has_value());
  // With masquerading off, replies from the LAN host have no route back, so the ping still fails.
  EXPECT_FALSE(PeerReachesLan());
  ASSERT_TRUE(plat.EnableSubnetRouter(iface, {P("10.1.0.0/16")}, true).has_value());
  EXPECT_TRUE(PeerReachesLan());
  ASSERT_TRUE(plat.DisableSubnetRouter(iface, {P("10.1.0.0/16")}).has_value());
  EXPECT_FALSE(PeerReachesLan());
}

TEST_F(LinuxPlatformNetns, MasqueradingCanBeTurnedOff) {
  SetForwarding("0");
  ASSERT_TRUE(plat.EnableSubnetRouter(iface, {P("10.1.0.0/16")}, true).has_value());
  // Switching masquerading off drops the nft table but leaves forwarding on until Disable.
  ASSERT_TRUE(plat.EnableSubnetRouter(iface, {P("10.1.0.0/16")}, false).has_value());
  EXPECT_THAT(Out("nft", {"list", "tables"}), Not(HasSubstr("tavrin")));
  EXPECT_EQ(Forwarding(), "1");
  ASSERT_TRUE(plat.DisableSubnetRouter(iface, {P("10.1.0.0/16")}).has_value());
  EXPECT_EQ(Forwarding(), "0");
}

TEST_F(LinuxPlatformNetns, FailedMasqueradingLeavesForwardingAsItWas) {
  SetForwarding("0");
  // An nft that refuses every ruleset, found first on the search path.
  auto dir = std::filesystem::temp_directory_path() / ("tavrin-nft-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "nft") << "#!/bin/sh\necho 'Error: Could not process rule: Operation not supported' >&2\nexit 1\n";
  // owner_all makes the script executable, so the platform runs it instead of the real nft.
  std::filesystem::permissions(dir / "nft", std::filesystem::perms::owner_all);
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
  auto st = plat.EnableSubnetRouter(iface, {P("10.1.0.0/16")}, true);
  ::setenv("PATH", path.c_str(), 1);
  std::filesystem::remove_all(dir);

  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "failed to set up masquerading: nft -f -: exit status 1: Error: Could not process rule: Operation not "
            "supported");
  // The failed nft step must leave forwarding at the "0" it started with.
  EXPECT_EQ(Forwarding(), "0");
  // Disable still succeeds after an Enable that failed.
  ASSERT_TRUE(plat.DisableSubnetRouter(iface, {P("10.1.0.0/16")}).has_value());
  EXPECT_EQ(Forwarding(), "0");
}

TEST_F(LinuxPlatformNetns, SubnetRouterKeepsForwardingThatWasOn) {
  // Forwarding is already on here; Disable must leave it on, and the last line resets it to "0"
  // for the tests that follow.
  SetForwarding("1");
  ASSERT_TRUE(plat.EnableSubnetRouter(iface, {P("10.1.0.0/16")}, false).has_value());
  EXPECT_THAT(Out("nft", {"list", "tables"}), Not(HasSubstr("tavrin")));
  ASSERT_TRUE(plat.DisableSubnetRouter(iface, {P("10.1.0.0/16")}).has_value());
  EXPECT_EQ(Forwarding(), "1");
  SetForwarding("0");
}

TEST_F(LinuxPlatformNetns, ResolverRuleNeedsSystemdResolved) {
  // Pointing resolved_dir at a missing path makes systemd-resolved look absent.
  LinuxPlatform without({.resolved_dir = "/nonexistent/resolve"});
  auto st = without.ConfigureDNS(iface, *netip::Addr::Parse("100.64.0.7"), "mesh.internal");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "failed to set resolver rule: systemd-resolved is not running (/nonexistent/resolve is missing); "
            "the mesh domain needs it");
  EXPECT_EQ(without.CleanupDNS(iface, "mesh.internal").error().message(),
            "failed to remove resolver rule: systemd-resolved is not running (/nonexistent/resolve is missing); "
            "the mesh domain needs it");
  // This message is about the domain rather than the missing resolver, so the domain is checked
  // before the resolver directory.
  EXPECT_EQ(without.ConfigureDNS(iface, *netip::Addr::Parse("100.64.0.7"), "bad_domain").error().message(),
            R"(dns domain "bad_domain" contains an invalid character '_')");
}

}  // namespace
}  // namespace tavrin::platform
