/*
 * Tests planRoutes, which turns a peer list and the accept-routes flag into a RoutePlan made of
 * accepted routes, each peer's accepted prefixes, and offered routes with a reason they were not
 * used. Peers that lack a node key or a mesh address contribute nothing. With acceptance off,
 * every prefix of the remaining peers is offered exactly as written. With acceptance on, the first
 * peer in the list that names a prefix owns it, and later claims are offered as conflicts and
 * logged. LogCapture collects the log lines each test checks.
 */
#include "client/routes_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log_capture.h"

namespace tavrin::client {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strs = std::vector<std::string>;

// The parse result is dereferenced without a check, so only valid prefix text may be passed.
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }

const std::vector<RoutePeer> kPeers = {
    {"keyA", "alpha", "100.64.0.2", {"10.1.0.0/16", "192.168.5.0/24"}},
    {"keyB", "beta", "", {"10.9.0.0/16"}},           // no mesh address: ignored entirely
    {"", "gamma", "100.64.0.4", {"10.8.0.0/16"}},    // no node key: ignored entirely
    {"keyD", "delta", "100.64.0.5", {" 10.1.0.0/16 ", "10.1.2.3/16", "10.7.0.0/16", "10.7.0.0/16"}},
};

TEST(PlanRoutes, AcceptanceOffOffersEverythingOfUsablePeers) {
  LogCapture logs;
  RoutePlan plan = planRoutes(kPeers, false);
  EXPECT_THAT(plan.perPeer, IsEmpty());
  EXPECT_THAT(plan.accepted, IsEmpty());
  const std::string reason = "not accepted: start with --accept-routes";
  // Prefixes stay as written here, blanks and host bits included, in peer order; nothing is parsed
  // or logged.
  EXPECT_THAT(plan.offered, ElementsAre(offeredRoute{"10.1.0.0/16", "alpha", "100.64.0.2", reason},
                                        offeredRoute{"192.168.5.0/24", "alpha", "100.64.0.2", reason},
                                        offeredRoute{" 10.1.0.0/16 ", "delta", "100.64.0.5", reason},
                                        offeredRoute{"10.1.2.3/16", "delta", "100.64.0.5", reason},
                                        offeredRoute{"10.7.0.0/16", "delta", "100.64.0.5", reason},
                                        offeredRoute{"10.7.0.0/16", "delta", "100.64.0.5", reason}));
  EXPECT_THAT(logs.lines(), IsEmpty());
}

TEST(PlanRoutes, FirstListedPeerOwnsAPrefix) {
  LogCapture logs;
  RoutePlan plan = planRoutes(kPeers, true);
  EXPECT_THAT(plan.accepted, ElementsAre(acceptedRoute{P("10.1.0.0/16"), "keyA", "alpha", "100.64.0.2"},
                                         acceptedRoute{P("192.168.5.0/24"), "keyA", "alpha", "100.64.0.2"},
                                         acceptedRoute{P("10.7.0.0/16"), "keyD", "delta", "100.64.0.5"}));
  // Keyed by node key; the values are the prefix text of accepted routes only.
  EXPECT_EQ(plan.perPeer, (std::map<std::string, Strs>{{"keyA", {"10.1.0.0/16", "192.168.5.0/24"}},
                                                       {"keyD", {"10.7.0.0/16"}}}));
  EXPECT_THAT(
      plan.offered,
      ElementsAre(
          // Differs from alpha's route only in white space: the same route.
          offeredRoute{" 10.1.0.0/16 ", "delta", "100.64.0.5", "conflict: already routed via alpha"},
          offeredRoute{"10.1.2.3/16", "delta", "100.64.0.5",
                       R"(refused: route "10.1.2.3/16" has host bits set; did you mean 10.1.0.0/16?)"},
          // A peer listing a prefix twice conflicts with itself.
          offeredRoute{"10.7.0.0/16", "delta", "100.64.0.5", "conflict: already routed via delta"}));
  // Only conflicts are logged, under [netmap]; the host-bit refusal adds no line.
  EXPECT_THAT(logs.lines(),
              ElementsAre("[netmap] route 10.1.0.0/16 is approved for both alpha and delta; keeping alpha",
                          "[netmap] route 10.7.0.0/16 is approved for both delta and delta; keeping delta"));
}

TEST(PlanRoutes, OrderOfPeersDecidesTheOwner) {
  LogCapture logs;
  std::vector<RoutePeer> peers = {{"keyD", "delta", "100.64.0.5", {"10.1.0.0/16"}},
                                  {"keyA", "alpha", "100.64.0.2", {"10.1.0.0/16"}}};
  // With delta listed first, delta owns the prefix, so list position, not the key or the name,
  // picks the owner.
  RoutePlan plan = planRoutes(peers, true);
  EXPECT_THAT(plan.accepted, ElementsAre(acceptedRoute{P("10.1.0.0/16"), "keyD", "delta", "100.64.0.5"}));
  EXPECT_THAT(plan.offered,
              ElementsAre(offeredRoute{"10.1.0.0/16", "alpha", "100.64.0.2", "conflict: already routed via delta"}));
  // One conflict gives exactly one log line.
  EXPECT_EQ(logs.lines().size(), 1u);
}

}  // namespace
}  // namespace tavrin::client
