/*
 * Tests routeTable, which brings a Platform's subnet routes on one interface in line with a
 * desired list of accepted routes. Reconcile adds prefixes that are missing and removes those no
 * longer wanted. When a prefix only changes peer, Reconcile just updates its entry. A failed add
 * is stored per prefix and retried on the next Reconcile; a failed removal is logged and the route
 * is forgotten. Clear removes everything installed, Installed lists entries sorted by address, and
 * Failure returns a prefix's stored install error, or "" when there is none.
 */
#include "client/route_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "log_capture.h"

namespace tavrin::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }
// The node key is "key-" plus the peer name, so two routes built with the same arguments compare
// equal.
acceptedRoute Via(const char* prefix, const char* peer, const char* ip) {
  return {P(prefix), std::string("key-") + peer, peer, ip};
}

TEST(RouteTable, InstallsMovesAndRemoves) {
  FakePlatform plat;
  routeTable table(plat);
  LogCapture logs;

  table.Reconcile("tav0", {Via("192.168.5.0/24", "alpha", "100.64.0.2"), Via("10.1.0.0/16", "alpha", "100.64.0.2")});
  EXPECT_THAT(plat.calls, UnorderedElementsAre("add 192.168.5.0/24 tav0", "add 10.1.0.0/16 tav0"));
  EXPECT_THAT(logs.lines(), UnorderedElementsAre("[routes] 192.168.5.0/24 via alpha (100.64.0.2)",
                                               "[routes] 10.1.0.0/16 via alpha (100.64.0.2)"));
  EXPECT_THAT(table.Installed(), ElementsAre(Via("10.1.0.0/16", "alpha", "100.64.0.2"),
                                             Via("192.168.5.0/24", "alpha", "100.64.0.2")));

  // The route moves to another peer: the host route stays, the entry follows.
  plat.calls.clear();
  logs.clear();
  table.Reconcile("tav0", {Via("10.1.0.0/16", "beta", "100.64.0.3")});
  EXPECT_THAT(plat.calls, ElementsAre("remove 192.168.5.0/24 tav0"));
  EXPECT_THAT(logs.lines(), IsEmpty());
  EXPECT_THAT(table.Installed(), ElementsAre(Via("10.1.0.0/16", "beta", "100.64.0.3")));
}

TEST(RouteTable, LaterDuplicateWins) {
  FakePlatform plat;
  routeTable table(plat);
  LogCapture logs;
  // Two entries for one prefix install it once, and the later entry's peer is kept.
  table.Reconcile("tav0", {Via("10.1.0.0/16", "alpha", "100.64.0.2"), Via("10.1.0.0/16", "beta", "100.64.0.3")});
  EXPECT_THAT(plat.calls, ElementsAre("add 10.1.0.0/16 tav0"));
  EXPECT_THAT(table.Installed(), ElementsAre(Via("10.1.0.0/16", "beta", "100.64.0.3")));
}

TEST(RouteTable, FailedInstallIsRecordedAndRetried) {
  FakePlatform plat;
  plat.failAdd = {"10.1.0.0/16"};
  routeTable table(plat);
  LogCapture logs;

  // A refused add leaves the prefix out of Installed, stores the platform's error for Failure and
  // logs it with the peer name.
  table.Reconcile("tav0", {Via("10.1.0.0/16", "alpha", "100.64.0.2")});
  EXPECT_THAT(table.Installed(), IsEmpty());
  EXPECT_EQ(table.Failure(P("10.1.0.0/16")), "ip: add 10.1.0.0/16 refused");
  EXPECT_THAT(logs.lines(), ElementsAre("[routes] install 10.1.0.0/16 via alpha: ip: add 10.1.0.0/16 refused"));

  // The stored failure does not stop a retry: the add is attempted again.
  table.Reconcile("tav0", {Via("10.1.0.0/16", "alpha", "100.64.0.2")});
  EXPECT_THAT(plat.calls, ElementsAre("add 10.1.0.0/16 tav0", "add 10.1.0.0/16 tav0"));

  plat.failAdd.clear();
  // The successful add clears the stored failure.
  table.Reconcile("tav0", {Via("10.1.0.0/16", "alpha", "100.64.0.2")});
  EXPECT_EQ(table.Failure(P("10.1.0.0/16")), "");
  EXPECT_THAT(table.Installed(), ElementsAre(Via("10.1.0.0/16", "alpha", "100.64.0.2")));
}

TEST(RouteTable, FailureIsForgottenWhenNoLongerDesired) {
  FakePlatform plat;
  plat.failAdd = {"10.1.0.0/16"};
  routeTable table(plat);
  LogCapture logs;
  table.Reconcile("tav0", {Via("10.1.0.0/16", "alpha", "100.64.0.2")});
  // Leaving the desired list clears the failure; no remove is issued, since nothing was installed.
  table.Reconcile("tav0", {});
  EXPECT_EQ(table.Failure(P("10.1.0.0/16")), "");
  EXPECT_THAT(plat.calls, ElementsAre("add 10.1.0.0/16 tav0"));
}

TEST(RouteTable, FailedRemovalForgetsTheRoute) {
  FakePlatform plat;
  routeTable table(plat);
  LogCapture logs;
  table.Reconcile("tav0", {Via("10.1.0.0/16", "alpha", "100.64.0.2")});
  plat.failRemove = {"10.1.0.0/16"};
  logs.clear();
  // The remove goes through this call's interface, tav1, not tav0; the refused remove is logged
  // and the route still leaves Installed.
  table.Reconcile("tav1", {});
  EXPECT_THAT(plat.calls, ElementsAre("add 10.1.0.0/16 tav0", "remove 10.1.0.0/16 tav1"));
  EXPECT_THAT(logs.lines(), ElementsAre("[routes] remove 10.1.0.0/16 (was via alpha): ip: remove 10.1.0.0/16 refused"));
  EXPECT_THAT(table.Installed(), IsEmpty());
}

TEST(RouteTable, ClearRemovesThroughTheLastAdapterAndKeepsGoing) {
  FakePlatform plat;
  plat.failAdd = {"10.3.0.0/16"};
  routeTable table(plat);
  LogCapture logs;
  table.Reconcile("tav7", {Via("10.1.0.0/16", "alpha", "100.64.0.2"), Via("10.2.0.0/16", "beta", "100.64.0.3"),
                           Via("10.3.0.0/16", "beta", "100.64.0.3")});
  plat.calls.clear();
  logs.clear();
  plat.failRemove = {"10.1.0.0/16"};

  table.Clear();
  EXPECT_THAT(plat.calls, UnorderedElementsAre("remove 10.1.0.0/16 tav7", "remove 10.2.0.0/16 tav7"));
  EXPECT_THAT(logs.lines(),
              ElementsAre("[routes] remove 10.1.0.0/16 (was via alpha): ip: remove 10.1.0.0/16 refused (continuing)"));
  EXPECT_THAT(table.Installed(), IsEmpty());
  EXPECT_EQ(table.Failure(P("10.3.0.0/16")), "");

  // Nothing left to remove.
  plat.calls.clear();
  table.Clear();
  EXPECT_THAT(plat.calls, IsEmpty());
}

TEST(RouteTable, InstalledIsSortedByAddress) {
  FakePlatform plat;
  routeTable table(plat);
  LogCapture logs;
  table.Reconcile("tav0", {Via("192.168.0.0/16", "a", "100.64.0.2"), Via("9.0.0.0/8", "b", "100.64.0.3"),
                           Via("10.0.0.0/16", "c", "100.64.0.4"), Via("10.0.0.0/8", "d", "100.64.0.5")});
  std::vector<std::string> order;
  for (const auto& r : table.Installed()) order.push_back(r.Prefix.addr().String());
  EXPECT_THAT(order, ElementsAre("9.0.0.0", "10.0.0.0", "10.0.0.0", "192.168.0.0"));
}

}  // namespace
}  // namespace tavrin::client
