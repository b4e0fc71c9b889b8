// The plain UDP socket layer picks the address the engine sends a peer's datagrams to.
#include <gtest/gtest.h>

#include "client/session_parts.h"
#include "log_capture.h"

namespace tavrin::client {
namespace {

// PeerEndpoint returns the first candidate that parses and lies outside both the tunnel prefixes
// and the mesh range, or "" if there is none. Sending to an address the tunnel routes would loop a
// peer's datagrams back through the tunnel.
TEST(PlainSocket, PeerEndpointSkipsAddressesTheTunnelRoutes) {
  struct Case {
    const char* name;
    std::vector<std::string> tunnel;
    std::vector<std::string> candidates;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first candidate", {}, {"192.0.2.1:41641", "198.51.100.1:41641"}, "192.0.2.1:41641"},
      {"inside an accepted route", {"10.77.0.0/24"}, {"10.77.0.1:41641", "10.99.0.2:41641"}, "10.99.0.2:41641"},
      {"inside the mesh range", {}, {"100.64.0.9:41641", "[::ffff:100.64.0.9]:1", "192.0.2.1:7"}, "192.0.2.1:7"},
      {"unparsable skipped", {}, {"not an address", "192.0.2.1:7"}, "192.0.2.1:7"},
      {"nothing usable", {"0.0.0.0/0"}, {"192.0.2.1:41641"}, ""},
      {"no candidates", {}, {}, ""},
  };
  LogCapture quiet;
  PrivateKey key{};
  auto sock = DefaultSessionParts().newSocket({}, key, "node");
  ASSERT_TRUE(sock);
  // One socket serves every case, and each case sets its own prefixes before asking.
  for (const auto& c : cases) {
    std::vector<netip::Prefix> prefixes;
    for (const auto& t : c.tunnel) prefixes.push_back(*netip::Prefix::Parse(t));
    (*sock)->SetTunnelPrefixes(prefixes);
    EXPECT_EQ((*sock)->PeerEndpoint({"key", c.candidates}), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::client
