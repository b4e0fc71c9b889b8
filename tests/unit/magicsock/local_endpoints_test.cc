/*
 * Tests LocalEndpoints, which builds this node's ordered endpoint strings from a STUN-learned
 * public address, the socket's port and the host's interface addresses. The cases fix the order:
 * the public endpoint first, then the usable IPv4 interface addresses with the port, with
 * IPv4-mapped addresses written in IPv4 form. They also fix what is left out: a repeated address,
 * an unknown public endpoint or one with port 0, and every interface address when the port is 0.
 * The result is cut to kMaxCandidatesPerPeer entries.
 */
#include "magicsock/local_endpoints.h"

#include <gtest/gtest.h>

#include "magicsock/peer_table.h"

namespace tavrin::magicsock {
namespace {

// Turns address literals into the interface list handed to LocalEndpoints.
std::vector<netip::Addr> Addrs(std::initializer_list<const char*> texts) {
  std::vector<netip::Addr> out;
  for (const char* t : texts) out.push_back(netip::Addr::Parse(t).value());
  return out;
}

TEST(LocalEndpoints, PublicEndpointFirstThenUsableIPv4Addresses) {
  const auto system = Addrs({"127.0.0.1", "169.254.10.1", "100.100.1.1", "192.168.1.20", "fd00::20", "::ffff:10.1.2.3",
                             "100.128.0.1", "192.168.1.20"});
  struct Case {
    const char* name;
    std::string stun;  // empty: not known
    uint16_t port;
    std::vector<std::string> want;
  } cases[] = {
      {"behind NAT", "198.51.100.7:41641", 41641,
       {"198.51.100.7:41641", "192.168.1.20:41641", "10.1.2.3:41641", "100.128.0.1:41641"}},
      {"no NAT: the public endpoint is a local one", "192.168.1.20:41641", 41641,
       {"192.168.1.20:41641", "10.1.2.3:41641", "100.128.0.1:41641"}},
      {"public endpoint not known yet", "", 41641, {"192.168.1.20:41641", "10.1.2.3:41641", "100.128.0.1:41641"}},
      {"IPv6 public endpoint in brackets", "[2001:db8::7]:41641", 41641,
       {"[2001:db8::7]:41641", "192.168.1.20:41641", "10.1.2.3:41641", "100.128.0.1:41641"}},
      {"socket closed: no local endpoint", "198.51.100.7:41641", 0, {"198.51.100.7:41641"}},
      {"a STUN answer with port 0 names nothing to reach", "198.51.100.7:0", 41641,
       {"192.168.1.20:41641", "10.1.2.3:41641", "100.128.0.1:41641"}},
  };
  for (const auto& c : cases) {
    // An empty text stands for an unknown public endpoint and is passed as a default-constructed
    // AddrPort.
    netip::AddrPort stun = c.stun.empty() ? netip::AddrPort{} : netip::AddrPort::Parse(c.stun).value();
    EXPECT_EQ(LocalEndpoints(stun, c.port, system), c.want) << c.name;
  }
}

TEST(LocalEndpoints, InterfaceListUnavailable) {
  auto stun = netip::AddrPort::Parse("198.51.100.7:41641").value();
  // With no interface addresses only the public endpoint remains, and with neither the result is
  // empty.
  EXPECT_EQ(LocalEndpoints(stun, 41641, {}), std::vector<std::string>{"198.51.100.7:41641"});
  EXPECT_TRUE(LocalEndpoints({}, 41641, {}).empty());
}

// Peers use no more, and the control plane refuses a longer report.
TEST(LocalEndpoints, AHostWithManyAddressesReportsTheFirstOnesUpToTheBound) {
  std::vector<netip::Addr> many;
  for (int i = 1; i <= 100; i++) many.push_back(netip::Addr::Parse("10.0.0." + std::to_string(i)).value());
  auto stun = netip::AddrPort::Parse("198.51.100.7:41641").value();
  auto got = LocalEndpoints(stun, 41641, many);
  ASSERT_EQ(got.size(), kMaxCandidatesPerPeer);
  EXPECT_EQ(got.front(), "198.51.100.7:41641");
  EXPECT_EQ(got[1], "10.0.0.1:41641");
  EXPECT_EQ(got.back(), "10.0.0." + std::to_string(kMaxCandidatesPerPeer - 1) + ":41641");
}

}  // namespace
}  // namespace tavrin::magicsock
