/*
 * Tests routeReport, which combines a RouteReportInput with a routeTable's install results into
 * RouteInfo rows, and tests ToJSON on a single row. The fixture reconciles two of three accepted
 * routes against FakePlatform, and one of those two is refused. The table therefore holds one
 * installed route, one failed route and one never tried. Rows come out in a fixed order: the mesh
 * range, accepted, offered, then self-advertised. The rows are built from the input, and the table
 * only sets the state of accepted rows.
 */
#include "client/route_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "log_capture.h"

namespace tavrin::client {
namespace {

using ::testing::ElementsAre;

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

class RouteReport : public ::testing::Test {
 protected:
  RouteReport() {
    plat.failAdd = {"10.2.0.0/16"};
    table.Reconcile("tav0", {installed, failing});
  }

  RouteReportInput input(bool connected, bool forwarding) {
    RouteReportInput in;
    in.connected = connected;
    in.iface = "tav0";
    in.accepted = {installed, failing, pending};
    in.offered = {{"10.9.0.0/16", "gamma", "100.64.0.4", "not accepted: start with --accept-routes"}};
    in.selfAdvertised = {"192.168.1.0/24", "192.168.2.0/24"};
    in.selfApproved = {"192.168.2.0/24", "192.168.9.0/24"};
    in.forwarding = forwarding;
    return in;
  }

  LogCapture logs;
  FakePlatform plat;
  // Declared after plat, which it is built from, so plat is constructed first.
  routeTable table{plat};
  const acceptedRoute installed{P("10.1.0.0/16"), "keyA", "alpha", "100.64.0.2"};
  const acceptedRoute failing{P("10.2.0.0/16"), "keyB", "beta", "100.64.0.3"};
  // Planned but not reconciled yet.
  const acceptedRoute pending{P("10.3.0.0/16"), "keyA", "alpha", "100.64.0.2"};
};

TEST_F(RouteReport, EveryKindAndStateInOrder) {
  struct Case {
    bool connected, forwarding;
    std::vector<RouteInfo> want;
  };
  const std::string offered = "not accepted: start with --accept-routes";
  const std::string failed = "failed: ip: add 10.2.0.0/16 refused";
  // Connection state switches only the mesh row and the installed route between "installed" and
  // "inactive". Failed, pending and offered rows stay the same. In these cases the approved
  // advertised route is active only when the node is both connected and forwarding.
  const Case cases[] = {
      {true, true,
       {{"100.64.0.0/10", "tav0", true, "mesh", "", "", "installed"},
        {"10.1.0.0/16", "tav0", true, "accepted", "alpha", "100.64.0.2", "installed"},
        {"10.2.0.0/16", "tav0", false, "accepted", "beta", "100.64.0.3", failed},
        {"10.3.0.0/16", "tav0", false, "accepted", "alpha", "100.64.0.2", "pending"},
        {"10.9.0.0/16", "tav0", false, "offered", "gamma", "100.64.0.4", offered},
        {"192.168.1.0/24", "tav0", false, "advertised", "", "", "pending approval"},
        {"192.168.2.0/24", "tav0", true, "advertised", "", "", "approved"}}},
      {false, false,
       {{"100.64.0.0/10", "tav0", false, "mesh", "", "", "inactive"},
        {"10.1.0.0/16", "tav0", false, "accepted", "alpha", "100.64.0.2", "inactive"},
        {"10.2.0.0/16", "tav0", false, "accepted", "beta", "100.64.0.3", failed},
        {"10.3.0.0/16", "tav0", false, "accepted", "alpha", "100.64.0.2", "pending"},
        {"10.9.0.0/16", "tav0", false, "offered", "gamma", "100.64.0.4", offered},
        {"192.168.1.0/24", "tav0", false, "advertised", "", "", "pending approval"},
        {"192.168.2.0/24", "tav0", false, "advertised", "", "", "approved, forwarding not enabled"}}},
      {true, false,
       {{"100.64.0.0/10", "tav0", true, "mesh", "", "", "installed"},
        {"10.1.0.0/16", "tav0", true, "accepted", "alpha", "100.64.0.2", "installed"},
        {"10.2.0.0/16", "tav0", false, "accepted", "beta", "100.64.0.3", failed},
        {"10.3.0.0/16", "tav0", false, "accepted", "alpha", "100.64.0.2", "pending"},
        {"10.9.0.0/16", "tav0", false, "offered", "gamma", "100.64.0.4", offered},
        {"192.168.1.0/24", "tav0", false, "advertised", "", "", "pending approval"},
        {"192.168.2.0/24", "tav0", false, "advertised", "", "", "approved, forwarding not enabled"}}},
  };
  for (const auto& c : cases) {
    // The streamed flags name the failing case, since all three share one assertion.
    EXPECT_EQ(routeReport(input(c.connected, c.forwarding), table), c.want)
        << "connected=" << c.connected << " forwarding=" << c.forwarding;
  }
}

TEST_F(RouteReport, AdvertisedApprovalComparesTextExactly) {
  RouteReportInput in = input(true, true);
  in.accepted.clear();
  in.offered.clear();
  in.selfAdvertised = {"192.168.2.0/24"};
  // A leading blank makes the texts differ, and no parsing is done here, so the route stays
  // unapproved.
  in.selfApproved = {" 192.168.2.0/24"};
  // With accepted and offered cleared, the last row is the advertised one.
  EXPECT_EQ(routeReport(in, table).back().State, "pending approval");
}

TEST_F(RouteReport, DisconnectedNodeWithNothingHasOnlyTheMeshRow) {
  RouteReportInput in;
  in.iface = "tavrin0";
  EXPECT_THAT(routeReport(in, table), ElementsAre(RouteInfo{"100.64.0.0/10", "tavrin0", false, "mesh", "", "", "inactive"}));
}

TEST(RouteInfoJSON, LeavesOutAnEmptyPeer) {
  // Empty peer and peer_ip are left out of the object; keys follow the field order prefix, via,
  // active, kind, peer, peer_ip, state.
  EXPECT_EQ(json::Encode(ToJSON({"100.64.0.0/10", "tav0", true, "mesh", "", "", "installed"})),
            R"({"prefix":"100.64.0.0/10","via":"tav0","active":true,"kind":"mesh","state":"installed"})");
  EXPECT_EQ(json::Encode(ToJSON({"10.1.0.0/16", "tav0", false, "accepted", "alpha", "100.64.0.2", "pending"})),
            R"({"prefix":"10.1.0.0/16","via":"tav0","active":false,"kind":"accepted","peer":"alpha",)"
            R"("peer_ip":"100.64.0.2","state":"pending"})");
}

}  // namespace
}  // namespace tavrin::client
