/*
 * Tests the peer table: how peer lists from the control plane become candidate addresses, which
 * peer owns a source address or key hash, and how disco-verified direct paths settle or expire
 * shared claims. A Fixture pairs one table with the log lines it writes and a hash function that
 * makes collisions on purpose. UpdatePeers replaces the whole list, ChangePeers applies a diff,
 * and setBestAddr and expireStaleBestAddrClaims move claims over time. Lookups are always made at
 * an explicit time, because a claim's validity depends on its age.
 */
#include "magicsock/peer_table.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "crypto/keys.h"

namespace tavrin::magicsock {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One hour past the epoch, so offsets from it stay meaningful time points.
const Clock::time_point t0 = Clock::time_point{} + 1h;

// Calls value() unchecked, so it only takes addresses the test knows parse.
netip::AddrPort AP(std::string_view text) { return netip::AddrPort::Parse(text).value(); }

// Suffixes of the warnings logged when an address or a key hash is shared; Count matches them as
// substrings, whatever the address or key at the front.
const std::string kEndpointWarning = "is claimed by multiple peers; dropping unattributable traffic";
const std::string kHashWarning = "relay/disco address hash is claimed by multiple peers; dropping unattributable traffic";

// Keys starting with "twin" share one hash: real collisions of 64 bits cannot be made for a test.
KeyHashBytes TwinHash(std::string_view key) { return key.starts_with("twin") ? KeyHashBytes{7} : KeyHash(key); }

// A peer table with the lines it logged.
struct Fixture {
  // Declared before table so it is already constructed when the table's logger lambda can first
  // write to it.
  std::vector<std::string> lines;
  // Every log line is captured, and TwinHash replaces the real key hash so tests can force
  // collisions.
  PeerTable table{[this](std::string_view l) { lines.emplace_back(l); }, TwinHash};

  // Returns "" both when nobody owns the source and when it is ambiguous, so tests can compare
  // against "" for either case.
  std::string Owner(std::string_view source, Clock::time_point now) const {
    PeerPtr p = table.peerForAddr(AP(source), now);
    return p ? p->nodeKey : "";
  }
  size_t Count(const std::string& part) const {
    return std::ranges::count_if(lines, [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

std::vector<std::string> Texts(const std::vector<netip::AddrPort>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

TEST(PeerTable, CandidatesAreParsedUnmappedAndKeptOutOfTheTunnel) {
  Fixture f;
  f.table.SetIdentity(crypto::GenerateKeyPair().value().PrivateKey, "self");
  f.table.SetTunnelPrefixes({netip::Prefix::Parse("10.9.0.0/24").value()}, t0);
  f.table.UpdatePeers({{"", {"192.0.2.1:1"}},
                       {"self", {"192.0.2.2:1"}},
                       {"alpha", {"192.0.2.9:9"}},
                       {"bravo",
                        {"192.0.2.1:41641", "not an address", "192.0.2.3", "[::ffff:198.51.100.7]:5", "100.64.0.9:41641",
                         "10.9.0.3:41641", "[2001:db8::1]:41641", "192.0.2.1:41641"}},
                       {"alpha", {"192.0.2.4:4"}}},
                      t0);
  std::vector<std::string> keys;
  for (const PeerPtr& p : f.table.allPeers()) keys.push_back(p->nodeKey);
  EXPECT_THAT(keys, ElementsAre("alpha", "bravo")) << "empty and own keys are skipped";
  EXPECT_THAT(Texts(f.table.peer("alpha")->candidate), ElementsAre("192.0.2.4:4")) << "the later listing wins";
  EXPECT_THAT(Texts(f.table.peer("bravo")->candidate),
              ElementsAre("192.0.2.1:41641", "198.51.100.7:5", "[2001:db8::1]:41641"))
      << "each address once";
  EXPECT_EQ(f.Owner("192.0.2.9:9", t0), "") << "claims of the earlier listing are gone";
  EXPECT_EQ(f.Owner("[::ffff:198.51.100.7]:5", t0), "bravo") << "sources are unmapped too";
}

// A member's report reaches every node: what it lists must not cost the others without bound.
TEST(PeerTable, CandidatesAreDistinctReachableAndBounded) {
  Fixture f;
  std::vector<std::string> hostile;
  // Three port-0 entries come first, then each distinct address twice, so hostile[3 + 2*i] is the
  // i-th distinct usable address.
  for (int i = 0; i < 3; i++) hostile.push_back("192.0.2.1:0");
  for (size_t i = 0; i < 4 * kMaxCandidatesPerPeer; i++) {
    // The ports 1000+i keep every address distinct even if i % 250 were to repeat a host.
    hostile.push_back("198.51.100." + std::to_string(i % 250) + ":" + std::to_string(1000 + i));
    hostile.push_back(hostile.back());
  }
  std::vector<std::string> firstDistinct;
  for (size_t i = 0; i < kMaxCandidatesPerPeer; i++) firstDistinct.push_back(hostile[3 + 2 * i]);
  // The text hard-codes 32, so the warning counts only match while kMaxCandidatesPerPeer is 32.
  const std::string warning = "peer hostile lists more than 32 endpoints; using the first 32";

  struct Step {
    const char* name;
    std::vector<std::string> listed;
    std::vector<std::string> want;
    // The warning count stays at 1 while the list stays over the bound. A list that fits ends the
    // episode, so the next over-long list logs a second warning. A list of only port-0 entries
    // leaves no candidates and logs nothing.
    size_t warnings;  // in the log after the step
  } steps[] = {
      {"port 0 and repeats dropped, the first ones kept", hostile, firstDistinct, 1},
      {"the same list again: warned once per episode", hostile, firstDistinct, 1},
      {"exactly the bound fits", firstDistinct, firstDistinct, 1},
      {"too long again: a new episode", hostile, firstDistinct, 2},
      {"only port 0", {"192.0.2.1:0", "[::ffff:192.0.2.2]:0"}, {}, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Listing "honest" beside the hostile peer checks that another peer's candidates are
    // unaffected.
    f.table.UpdatePeers({{"hostile", s.listed}, {"honest", {"192.0.2.50:41641"}}}, t0);
    EXPECT_EQ(Texts(f.table.peer("hostile")->candidate), s.want);
    EXPECT_THAT(Texts(f.table.peer("honest")->candidate), ElementsAre("192.0.2.50:41641"));
    EXPECT_EQ(f.Count(warning), s.warnings);
    // hostile[3 + 2*kMaxCandidatesPerPeer] is the first distinct address past the bound.
    EXPECT_EQ(f.Owner(hostile[3 + 2 * kMaxCandidatesPerPeer], t0), "") << "an address past the bound claims nothing";
  }
}

TEST(PeerTable, TunnelPrefixes) {
  Fixture f;
  // The default Prefix() among the list is ignored, not treated as matching everything.
  f.table.SetTunnelPrefixes({netip::Prefix::Parse("10.9.0.0/24").value(), netip::Prefix(),
                             netip::Prefix::Parse("100.64.0.0/10").value()},
                            t0);
  struct Case {
    const char* addr;
    bool inside;
  } cases[] = {
      {"100.64.0.1", true},  {"100.127.255.255", true}, {"100.128.0.1", false}, {"10.9.0.200", true},
      {"10.9.1.1", false},   {"::ffff:10.9.0.1", true}, {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(f.table.insideTunnel(netip::Addr::Parse(c.addr).value()), c.inside) << c.addr;
}

TEST(PeerTable, DirectPathValidity) {
  peerState p;
  p.bestAddr = AP("192.0.2.1:1");
  p.lastDirect = t0;
  // The bound is strict: 44.9 s after confirmation is valid and 45 s is not. A clock reading
  // earlier than the confirmation still counts as valid.
  struct Case {
    const char* name;
    Clock::duration elapsed;
    bool valid;
  } cases[] = {
      {"just confirmed", 0s, true},
      {"44.9 s later", 44900ms, true},
      {"45 s later", 45s, false},
      {"an hour later", 1h, false},
      {"clock reading from before the confirmation", -10s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(directPathValidAt(&p, t0 + c.elapsed), c.valid) << c.name;

  // Each copy removes one of the two things a valid path needs: a confirmation time or a best
  // address.
  peerState never = p;
  never.lastDirect.reset();
  EXPECT_FALSE(directPathValidAt(&never, t0));
  peerState none = p;
  none.bestAddr = {};
  EXPECT_FALSE(directPathValidAt(&none, t0));
  EXPECT_FALSE(directPathValidAt(nullptr, t0));
}

// Two peers list the same address: its traffic is dropped and one warning logged, until disco
// verifies the address for one of them; when that path goes stale the address is ambiguous
// again, at the very next datagram.
TEST(PeerTable, SharedCandidateIsSettledOnlyByAVerifiedPath) {
  Fixture f;
  const std::vector<PeerCandidates> listed = {{"alpha", {"192.0.2.7:41641", "192.0.2.8:41641"}},
                                       {"bravo", {"192.0.2.7:41641"}}};
  // The same list at two times shows the ambiguity warning is logged once for the episode, not
  // once per update.
  f.table.UpdatePeers(listed, t0);
  f.table.UpdatePeers(listed, t0 + 1s);
  EXPECT_EQ(f.Owner("192.0.2.7:41641", t0 + 1s), "");
  EXPECT_EQ(f.Owner("192.0.2.8:41641", t0 + 1s), "alpha");
  EXPECT_EQ(f.Owner("192.0.2.9:41641", t0 + 1s), "");
  EXPECT_THAT(f.lines, ElementsAre("endpoint 192.0.2.7:41641 " + kEndpointWarning)) << "once, not per update";

  const Clock::time_point confirmed = t0 + 2s;
  // Confirming alpha's path on the shared address makes alpha its owner for as long as that path
  // is valid.
  f.table.setBestAddr(f.table.peer("alpha"), AP("192.0.2.7:41641"), confirmed);
  struct Step {
    Clock::duration after;
    std::string owner;
  } steps[] = {{0s, "alpha"}, {44900ms, "alpha"}, {45s, ""}};
  for (const auto& s : steps) EXPECT_EQ(f.Owner("192.0.2.7:41641", confirmed + s.after), s.owner);

  // An update while the path is valid keeps the verified claim.
  f.table.UpdatePeers(listed, confirmed + 10s);
  EXPECT_EQ(f.Owner("192.0.2.7:41641", confirmed + 10s), "alpha");
  EXPECT_EQ(f.Count(kEndpointWarning), 1u);

  // The sweep after expiry starts a new episode of ambiguity, warned about once.
  f.table.expireStaleBestAddrClaims(confirmed + 45s);
  f.table.expireStaleBestAddrClaims(confirmed + 46s);
  EXPECT_EQ(f.Count(kEndpointWarning), 2u);
  // Confirmed again on the same address: settled again.
  f.table.setBestAddr(f.table.peer("alpha"), AP("192.0.2.7:41641"), confirmed + 50s);
  EXPECT_EQ(f.Owner("192.0.2.7:41641", confirmed + 50s), "alpha");
}

// Two peers confirming paths on one address are ambiguous. Resolving the clash through staleness
// or a move adds no warning beyond the first.
TEST(PeerTable, TwoVerifiedPathsOnOneAddressAreAmbiguous) {
  Fixture f;
  f.table.UpdatePeers({{"alpha", {}}, {"bravo", {}}}, t0);
  f.table.setBestAddr(f.table.peer("alpha"), AP("192.0.2.7:41641"), t0);
  f.table.setBestAddr(f.table.peer("bravo"), AP("192.0.2.7:41641"), t0 + 1s);
  EXPECT_EQ(f.Owner("192.0.2.7:41641", t0 + 2s), "");
  // Confirmations while it stays ambiguous add no warning.
  f.table.setBestAddr(f.table.peer("alpha"), AP("192.0.2.7:41641"), t0 + 2s);
  f.table.expireStaleBestAddrClaims(t0 + 2s);
  EXPECT_THAT(f.lines, ElementsAre("endpoint 192.0.2.7:41641 " + kEndpointWarning));

  // alpha moves away: its claim on the old address goes with it.
  f.table.setBestAddr(f.table.peer("alpha"), AP("198.51.100.7:41641"), t0 + 3s);
  EXPECT_EQ(f.Owner("192.0.2.7:41641", t0 + 3s), "bravo");
  EXPECT_EQ(f.Owner("198.51.100.7:41641", t0 + 3s), "alpha");
  // bravo's stale claim is dropped when alpha confirms the same address later.
  f.table.setBestAddr(f.table.peer("alpha"), AP("192.0.2.7:41641"), t0 + 1s + 45s);
  EXPECT_EQ(f.Owner("192.0.2.7:41641", t0 + 1s + 45s), "alpha");
  EXPECT_EQ(f.Owner("198.51.100.7:41641", t0 + 1s + 45s), "");
  EXPECT_EQ(f.Count(kEndpointWarning), 1u);

  // Clearing the path removes the claim.
  f.table.setBestAddr(f.table.peer("alpha"), {}, t0 + 50s);
  EXPECT_FALSE(f.table.peer("alpha")->lastDirect);
  EXPECT_EQ(f.Owner("192.0.2.7:41641", t0 + 50s), "");
}

TEST(PeerTable, TunnelRoutedAddressesNeverBecomeDirectPaths) {
  Fixture f;
  f.table.UpdatePeers({{"alpha-node-key", {"10.9.0.5:41641"}}}, t0);
  PeerPtr alpha = f.table.peer("alpha-node-key");
  f.table.setBestAddr(alpha, AP("10.9.0.5:41641"), t0);

  // Accepting a route that covers the path drops it.
  f.table.SetTunnelPrefixes({netip::Prefix::Parse("10.9.0.0/24").value()}, t0 + 1s);
  EXPECT_FALSE(alpha->bestAddr.IsValid());
  EXPECT_EQ(f.Owner("10.9.0.5:41641", t0 + 1s), "alpha-node-key") << "still a candidate until the next update";
  f.table.UpdatePeers({{"alpha-node-key", {"10.9.0.5:41641"}}}, t0 + 1s);
  EXPECT_EQ(f.Owner("10.9.0.5:41641", t0 + 1s), "");

  // Pings from routed addresses are refused as paths, logged once per address.
  f.table.setBestAddr(alpha, AP("192.0.2.7:41641"), t0 + 2s);
  // Three refusals of the same address log one line.
  for (int i = 0; i < 3; ++i) f.table.setBestAddr(alpha, AP("10.9.0.6:41641"), t0 + 3s);
  f.table.setBestAddr(alpha, AP("[::ffff:100.64.1.1]:41641"), t0 + 4s);
  EXPECT_EQ(alpha->bestAddr.String(), "192.0.2.7:41641");
  EXPECT_EQ(alpha->lastDirect, t0 + 2s);
  // Node keys are cut to their first eight characters plus an ellipsis in log lines.
  EXPECT_THAT(f.lines,
              ElementsAre("dropping direct path 10.9.0.5:41641 to alpha-no…: it is now routed through the tunnel",
                          "not learning 10.9.0.6:41641 as a direct path to alpha-no…: it is routed through the tunnel",
                          "not learning 100.64.1.1:41641 as a direct path to alpha-no…: it is routed through the tunnel"));
}

TEST(PeerTable, KeyHashCollisionsDropTrafficAndWarnOncePerEpisode) {
  Fixture f;
  const KeyHashBytes twin = TwinHash("twin");
  struct Step {
    std::vector<PeerCandidates> listed;
    std::string byTwinHash;  // who peerByHash finds
    size_t warnings;         // logged so far
  } steps[] = {
      {{{"twin-1", {}}, {"twin-2", {}}, {"twin-3", {}}, {"alpha", {}}}, "", 1},
      {{{"twin-1", {}}, {"twin-2", {}}, {"alpha", {}}}, "", 1},
      {{{"twin-1", {}}, {"twin-1", {}}, {"alpha", {}}}, "twin-1", 1},
      {{{"twin-2", {}}, {"twin-1", {}}}, "", 2},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    // Each step uses a later time, t0 plus i seconds.
    f.table.UpdatePeers(steps[i].listed, t0 + i * 1s);
    PeerPtr p = f.table.peerByHash(twin);
    EXPECT_EQ(p ? p->nodeKey : "", steps[i].byTwinHash) << "step " << i;
    EXPECT_EQ(f.Count(kHashWarning), steps[i].warnings) << "step " << i;
  }
  EXPECT_EQ(f.table.peerByHash(KeyHash("alpha")), nullptr) << "alpha left in the last update";
  f.table.UpdatePeers({{"alpha", {}}}, t0 + 10s);
  EXPECT_EQ(f.table.peerByHash(KeyHash("alpha")), f.table.peer("alpha"));
}

// What a table answers, in a form two tables can be compared by: every peer's candidates, who
// owns each address and hash, and the endpoint lookup.
std::string Answers(const PeerTable& table, const std::vector<std::string>& keys, const std::vector<std::string>& addrs,
                    Clock::time_point now) {
  std::string out;
  for (const PeerPtr& p : table.allPeers()) {
    out += p->nodeKey + "=";
    for (const auto& c : p->candidate) out += c.String() + ",";
    out += p->endpoint && table.peerFor(*p->endpoint) == p ? " ep" : " no-ep";
    out += "\n";
  }
  for (const auto& a : addrs) {
    PeerPtr p = table.peerForAddr(AP(a), now);
    out += a + "->" + (p ? p->nodeKey : "-") + "\n";
  }
  for (const auto& k : keys) {
    PeerPtr p = table.peerByHash(TwinHash(k));
    out += "hash " + k + "->" + (p ? p->nodeKey : "-") + "\n";
  }
  return out;
}

// A sequence of maps handed to one table as changes and to another whole: both answer alike
// after every map, and each collision is warned about once while it lasts.
TEST(PeerTable, ChangesAnswerAsTheWholeMapWould) {
  using Map = std::vector<PeerCandidates>;
  // The hash sharing among the twins happens twice: twin-a with twin-b in the second map, and all
  // three twins in the fourth. Hence two hash warnings.
  const std::vector<Map> maps = {
      {{"alpha", {"192.0.2.1:1"}}, {"bravo", {"192.0.2.2:2"}}, {"twin-a", {"192.0.2.3:3"}}},
      // a second peer on alpha's address, a hash collision, bravo gone
      {{"alpha", {"192.0.2.1:1"}}, {"charlie", {"192.0.2.1:1", "192.0.2.4:4"}}, {"twin-a", {"192.0.2.3:3"}},
       {"twin-b", {}}},
      // the collision ends, alpha moves off the shared address
      {{"alpha", {"192.0.2.5:5"}}, {"charlie", {"192.0.2.1:1", "192.0.2.4:4"}}, {"twin-b", {"192.0.2.3:3"}}},
      // three on one hash, then all gone
      {{"twin-a", {}}, {"twin-b", {}}, {"twin-c", {}}},
      {{"twin-c", {}}},
      {},
  };
  const std::vector<std::string> keys = {"alpha", "bravo", "charlie", "twin-a", "twin-b", "twin-c"};
  const std::vector<std::string> addrs = {"192.0.2.1:1", "192.0.2.2:2", "192.0.2.3:3", "192.0.2.4:4", "192.0.2.5:5"};
  Fixture changed, whole;
  // Endpoint objects are kept per key across maps, so both tables and every step see the same
  // object for a given peer.
  std::map<std::string, std::shared_ptr<peerEndpoint>> endpoints;
  auto endpointsOf = [&](const Map& m) {
    std::vector<std::shared_ptr<peerEndpoint>> out;
    for (const auto& p : m) {
      auto& ep = endpoints[p.NodeKey];
      if (!ep) ep = std::make_shared<peerEndpoint>(p.NodeKey);
      out.push_back(ep);
    }
    return out;
  };
  Map last;
  for (size_t i = 0; i < maps.size(); i++) {
    SCOPED_TRACE(i);
    const Map& m = maps[i];
    Map diff;
    std::vector<std::string> removed;
    // The diff holds peers that are new or whose endpoint list changed; removed holds keys listed
    // before but absent now.
    for (const auto& p : m) {
      auto was = std::ranges::find_if(last, [&](const PeerCandidates& q) { return q.NodeKey == p.NodeKey; });
      if (was == last.end() || was->Endpoints != p.Endpoints) diff.push_back(p);
    }
    for (const auto& p : last) {
      if (std::ranges::none_of(m, [&](const PeerCandidates& q) { return q.NodeKey == p.NodeKey; })) {
        removed.push_back(p.NodeKey);
      }
    }
    changed.table.ChangePeers(diff, removed, t0, endpointsOf(diff));
    whole.table.UpdatePeers(m, t0, endpointsOf(m));
    EXPECT_EQ(Answers(changed.table, keys, addrs, t0), Answers(whole.table, keys, addrs, t0));
    EXPECT_EQ(changed.Count(kHashWarning), whole.Count(kHashWarning));
    EXPECT_EQ(changed.Count(kEndpointWarning), whole.Count(kEndpointWarning));
    last = m;
  }
  EXPECT_EQ(whole.Count(kHashWarning), 2u) << "one warning per episode of sharing";
}

TEST(PeerTable, PeerStateSurvivesUpdatesWhileThePeerStays) {
  Fixture f;
  f.table.UpdatePeers({{"alpha", {"192.0.2.7:41641"}}}, t0);
  PeerPtr alpha = f.table.peer("alpha");
  f.table.setBestAddr(alpha, AP("198.51.100.7:41641"), t0);
  alpha->rttDirect = 3ms;

  // The update keeps alpha's state object, its RTT and its verified path, even though the new
  // candidates no longer include that path.
  f.table.UpdatePeers({{"alpha", {"192.0.2.8:41641"}}, {"bravo", {}}}, t0 + 1s);
  EXPECT_EQ(f.table.peer("alpha"), alpha);
  EXPECT_TRUE(f.table.isCurrent(alpha));
  EXPECT_EQ(alpha->bestAddr.String(), "198.51.100.7:41641");
  EXPECT_EQ(alpha->rttDirect, 3ms);
  EXPECT_EQ(f.Owner("198.51.100.7:41641", t0 + 1s), "alpha");

  // Once alpha leaves, isCurrent turns false for the held pointer and its path claim is gone.
  // Listing it again creates a fresh state object with no path.
  f.table.UpdatePeers({{"bravo", {}}}, t0 + 2s);
  EXPECT_FALSE(f.table.isCurrent(alpha)) << "a frame handled for the old state must be dropped";
  EXPECT_EQ(f.Owner("198.51.100.7:41641", t0 + 2s), "");
  f.table.UpdatePeers({{"alpha", {}}, {"bravo", {}}}, t0 + 3s);
  EXPECT_NE(f.table.peer("alpha"), alpha);
  EXPECT_FALSE(f.table.peer("alpha")->bestAddr.IsValid()) << "a peer that left comes back without a path";
}

// The send path finds a peer by the device's endpoint object: not once the peer left, and as
// its new state when it came back, whatever its place in the list.
TEST(PeerTable, TheDevicesEndpointFindsThePeerOnlyWhileListed) {
  Fixture f;
  auto alphaEp = std::make_shared<peerEndpoint>("alpha");
  auto bravoEp = std::make_shared<peerEndpoint>("bravo");
  // The endpoint objects are passed in the same order as the peers they belong to.
  f.table.UpdatePeers({{"alpha", {}}, {"bravo", {}}}, t0, {alphaEp, bravoEp});
  EXPECT_EQ(f.table.peerFor(*alphaEp), f.table.peer("alpha"));
  EXPECT_EQ(f.table.peerFor(*bravoEp), f.table.peer("bravo"));
  EXPECT_EQ(f.table.peer("bravo")->endpoint, bravoEp);

  f.table.UpdatePeers({{"bravo", {}}}, t0 + 1s, {bravoEp});
  EXPECT_EQ(f.table.peerFor(*alphaEp), nullptr) << "a peer that left is no longer sent to";
  EXPECT_EQ(f.table.peerFor(*bravoEp), f.table.peer("bravo"));

  // Listing alpha second, after bravo, checks that the endpoint is matched to its peer regardless
  // of position.
  f.table.UpdatePeers({{"bravo", {}}, {"alpha", {}}}, t0 + 2s, {bravoEp, alphaEp});
  ASSERT_NE(f.table.peer("alpha"), nullptr);
  EXPECT_EQ(f.table.peerFor(*alphaEp), f.table.peer("alpha"));
  EXPECT_EQ(f.table.peer("alpha")->endpoint, alphaEp);
}

TEST(PeerTable, DiscoKeysFollowTheIdentity) {
  auto self = crypto::GenerateKeyPair().value();
  auto alpha = crypto::GenerateKeyPair().value();
  auto bravo = crypto::GenerateKeyPair().value();
  const std::string alphaKey = Base64Encode(alpha.PublicKey), bravoKey = Base64Encode(bravo.PublicKey);
  const std::string lowOrder = Base64Encode(crypto::Key{});
  Fixture f;

  DiscoKey key;
  f.table.UpdatePeers({{alphaKey, {}}}, t0);
  // Without an identity, no disco key can be derived.
  EXPECT_FALSE(f.table.discoKeyOf(*f.table.peer(alphaKey), key)) << "no identity yet";
  f.table.SetIdentity(self.PrivateKey, Base64Encode(self.PublicKey));
  f.table.UpdatePeers({{alphaKey, {}}, {bravoKey, {}}, {"not-a-key", {}}, {lowOrder, {}}}, t0 + 1s);

  // Each peer's key must equal the key derived from that peer's private key and our public key,
  // which is the same value the peer computes on its side.
  for (const auto& [k, pair] : {std::pair{alphaKey, alpha}, std::pair{bravoKey, bravo}}) {
    ASSERT_TRUE(f.table.discoKeyOf(*f.table.peer(k), key)) << k;
    // The same key the peer derives from its side.
    EXPECT_EQ(key, sharedDiscoKey(pair.PrivateKey, self.PublicKey).value());
  }
  // Looking each failing peer up twice checks that each failure is logged once, not once per
  // lookup.
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(f.table.discoKeyOf(*f.table.peer("not-a-key"), key));
    EXPECT_FALSE(f.table.discoKeyOf(*f.table.peer(lowOrder), key));
  }
  ASSERT_EQ(f.lines.size(), 2u) << "each failure logged once";
  EXPECT_TRUE(f.lines[0].starts_with("peer not-a-ke has an unusable public key: invalid base64 key: ")) << f.lines[0];
  EXPECT_TRUE(f.lines[1].starts_with("disco key for AAAAAAAA failed: disco key agreement failed: ")) << f.lines[1];

  // A new identity: the peers that stay get keys agreed with it.
  auto other = crypto::GenerateKeyPair().value();
  // Changing the identity alone makes later key lookups use the new identity, with no new peer
  // update in between.
  f.table.SetIdentity(other.PrivateKey, Base64Encode(other.PublicKey));
  ASSERT_TRUE(f.table.discoKeyOf(*f.table.peer(alphaKey), key));
  EXPECT_EQ(key, sharedDiscoKey(alpha.PrivateKey, other.PublicKey).value());
}

TEST(PeerTable, NodeKeysFromTheControlPlaneCannotForgeLogLines) {
  Fixture f;
  f.table.SetIdentity(crypto::GenerateKeyPair().value().PrivateKey, "self");
  // The key holds a newline and an escape sequence.
  f.table.UpdatePeers({{"ev\nl\x1b[31mkey", {}}}, t0);
  DiscoKey key;
  EXPECT_FALSE(f.table.discoKeyOf(*f.table.peer("ev\nl\x1b[31mkey"), key));
  ASSERT_EQ(f.lines.size(), 1u);
  // The log keeps eight characters, "ev\nl\x1b[31", with each control character replaced by '?',
  // giving "ev?l?[31".
  EXPECT_TRUE(f.lines[0].starts_with("peer ev?l?[31 has an unusable public key: ")) << f.lines[0];
}

}  // namespace
}  // namespace tavrin::magicsock
