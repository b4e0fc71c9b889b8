// The peer view: stored rows copied out with the socket layer's path reports and the engine's
// counters merged in by node key, the stored rows left untouched.
#include <gtest/gtest.h>

#include "client/daemon.h"
#include "session_access.h"
#include "session_fakes.h"

namespace tavrin::client {
namespace {

using namespace std::chrono_literals;

// alpha and bravo carry valid keys (32 bytes of 0x00 and 0x01); charlie's cannot be converted.
const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
// Engine status rows name a peer by 64 hex digits rather than by node key; this is alpha's key in
// that form, so the view has to convert each stored key before it can match an engine row.
const std::string kHexA(64, '0');
// Bravo's key as 64 hex digits: the pair "01" repeated once for each of its 32 bytes.
std::string hexB() {
  std::string s;
  for (int i = 0; i < 32; ++i) s += "01";
  return s;
}

// The five fields of a row that the merge fills in, compared as one value so that a failing case
// reports all five at once.
struct Live {
  std::string path;
  std::string rtt;
  bool handshake = false;
  int64_t tx = 0;
  int64_t rx = 0;
  bool operator==(const Live&) const = default;
};

// Lets gtest print a mismatched Live with fields separated by '|', for example {relay||0|0|0}.
std::ostream& operator<<(std::ostream& os, const Live& l) {
  return os << "{" << l.path << "|" << l.rtt << "|" << l.handshake << "|" << l.tx << "|" << l.rx << "}";
}

// Builds a Direct path report. A null addr leaves DirectAddr unset, which should show as plain
// "direct". The parse result is dereferenced without a check, so any address passed in must parse.
PathInfo direct(std::string key, const char* addr, std::chrono::nanoseconds rtt) {
  PathInfo p;
  p.NodeKey = std::move(key);
  p.Path = magicsock::PathType::Direct;
  p.RTT = rtt;
  if (addr) p.DirectAddr = *netip::AddrPort::Parse(addr);
  return p;
}

// Builds a path report of any type with no address and no RTT. The cases use it for relay paths
// and for a type value outside the enum's named members.
PathInfo other(std::string key, magicsock::PathType type) {
  PathInfo p;
  p.NodeKey = std::move(key);
  p.Path = type;
  return p;
}

// A daemon with no session, its host changes noted in journal.
std::unique_ptr<Daemon> newDaemon(Journal& journal) {
  // NewDaemon's result is dereferenced without a check, so a failed construction stops the test at
  // this point rather than at a later assertion.
  DaemonConfig cfg;
  cfg.ServerAddr = "control.test:7443";
  DaemonHooks hooks;
  hooks.newPlatform = [&journal] { return std::make_unique<JournalPlatform>(journal); };
  return std::move(*NewDaemon(cfg, hooks));
}

// The merge must join live data onto stored rows in two different ways. Paths join on the raw
// node-key string, so charlie's unconvertible key still gets its "none" path. Engine counters join
// on the hex form, so charlie never gets counters.
TEST(PeerView, MergesPathsAndCountersByNodeKey) {
  // Alpha's engine row: endpoint, a non-zero handshake time, then tx 1200 and rx 3400. A non-zero
  // handshake shows as Handshake true. Bravo's row below has handshake 0, so it shows as false.
  const engine::PeerStatus counted{kHexA, "10.0.0.2:41641", 1700000000, 1200, 3400};
  struct Case {
    const char* name;
    bool socket;
    bool engine;
    std::vector<PathInfo> paths;
    std::vector<engine::PeerStatus> status;
    std::optional<std::string> statusError;
    Live alpha, bravo, charlie;
  };
  // A Live left empty means the stored row's defaults come through untouched. RTT is rounded to
  // microseconds: 12345678ns is 12345.678µs, which rounds to 12346µs and prints as "12.346ms",
  // while 849500ns is exactly 849.5µs and rounds up to "850µs". An RTT of 0 prints as "".
  const std::vector<Case> cases = {
      {"no session: stored rows only", false, false, {}, {}, {}, {}, {}, {}},
      {"direct with address and RTT rounded to microseconds",
       true, false,
       {direct(kKeyA, "203.0.113.7:41641", 12345678ns), other(kKeyB, magicsock::PathType::Relay)},
       {}, {},
       {"direct 203.0.113.7:41641", "12.346ms"}, {"relay", ""}, {}},
      {"direct without address; half a microsecond rounds up; unknown type is none",
       true, false,
       {direct(kKeyA, nullptr, 849500ns), other("not-a-key", static_cast<magicsock::PathType>(7))},
       {}, {},
       {"direct", "850µs"}, {}, {"none", ""}},
      {"IPv6 direct address in brackets; a later report replaces an earlier one",
       true, false,
       {direct(kKeyB, "203.0.113.9:1", 5ms), direct(kKeyB, "[2001:db8::1]:41641", 0ns)},
       {}, {},
       {}, {"direct [2001:db8::1]:41641", ""}, {}},
      {"engine counters matched through the hex form of the key",
       true, true, {},
       {counted, {hexB(), "", 0, 7, 9}}, {},
       {"", "", true, 1200, 3400}, {"", "", false, 7, 9}, {}},
      {"engine status failing leaves counters empty, paths still merged",
       true, true, {other(kKeyA, magicsock::PathType::Relay)},
       {counted}, std::string("UAPI get failed"),
       {"relay", ""}, {}, {}},
  };
  // Each case gets a fresh journal, daemon and fakes, so no path or counter can carry over from
  // the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto daemon = newDaemon(journal);
    auto eng = std::make_shared<FakeEngine>(journal);
    eng->status = c.status;
    eng->statusError = c.statusError;
    auto sock = std::make_shared<FakeSocket>(journal);
    sock->paths = c.paths;
    // A null engine or socket stands for a part the session lacks; the "no session" case passes
    // neither.
    SessionTestAccess::attach(*daemon, c.engine ? eng : nullptr, c.socket ? sock : nullptr, "n1");
    // All three rows share one LastSeen, and charlie's node key cannot be converted to hex.
    const std::vector<PeerInfo> stored = {
        {"alpha", "100.64.0.2", "alpha.mesh.internal", kKeyA, "", "", "2026-01-01T00:00:00Z"},
        {"bravo", "100.64.0.3", "bravo.mesh.internal", kKeyB, "", "", "2026-01-01T00:00:00Z"},
        {"charlie", "100.64.0.4", "charlie.mesh.internal", "not-a-key", "", "", "2026-01-01T00:00:00Z"},
    };
    SessionTestAccess::setPeers(*daemon, stored);

    // Peers() returns rows in stored order, so index i of the result lines up with stored[i] and
    // with want[i].
    const std::vector<PeerInfo> got = daemon->Peers();
    ASSERT_EQ(got.size(), stored.size());
    const Live want[] = {c.alpha, c.bravo, c.charlie};
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Name, stored[i].Name);
      EXPECT_EQ(got[i].LastSeen, stored[i].LastSeen);
      EXPECT_EQ((Live{got[i].Path, got[i].RTT, got[i].Handshake, got[i].TxBytes, got[i].RxBytes}), want[i])
          << stored[i].Name;
    }
    // The stored rows must still equal the input. This shows Peers() merges into copies and never
    // writes live fields back into the peer list.
    EXPECT_EQ(SessionTestAccess::peers(*daemon), stored);
  }
}

// With no engine attached, PeerStatus fails with a fixed message. With an engine attached, it
// passes the engine's rows through unchanged.
TEST(PeerView, WireGuardCountersNeedAnEngine) {
  Journal journal;
  auto daemon = newDaemon(journal);
  auto none = daemon->PeerStatus();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "WireGuard engine unavailable");

  auto eng = std::make_shared<FakeEngine>(journal);
  eng->status = {{kHexA, "10.0.0.2:41641", 0, 1, 2}};
  SessionTestAccess::attach(*daemon, eng, nullptr, "n1");
  auto rows = daemon->PeerStatus();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, eng->status);
}

TEST(PeerView, ResolvesPingTargets) {
  Journal journal;
  auto daemon = newDaemon(journal);
  SessionTestAccess::setPeers(*daemon, {
                                           {"x", "100.64.0.5"},
                                           {"100.64.0.5", "100.64.0.9"},
                                           {"dup", "100.64.0.10"},
                                           {"dup", "100.64.0.11"},
                                           {"lan", "192.168.1.10"},
                                       });
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"100.64.0.5", "100.64.0.5"},    // an earlier row by address wins over a later one by name
      {"100.64.0.9", "100.64.0.9"},
      {"dup", "100.64.0.10"},          // the first of two with one name
      {"Dup", std::nullopt},           // names match exactly
      {"100.100.1.1", "100.100.1.1"},  // no peer's, but inside the mesh range
      {"192.168.1.10", "192.168.1.10"},
      {"192.168.1.11", std::nullopt},
      {"10.0.0.1", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(daemon->ResolvePeer(target), want) << target;
}

// A session's parts go away with it; what they counted must not.
TEST(Counters, KeepCountingAcrossSessions) {
  Journal journal;
  auto daemon = newDaemon(journal);
  // Before any session exists, the counter starts at zero.
  EXPECT_EQ(daemon->Counters().filterDropped, 0u);
  ASSERT_TRUE(daemon->beginSession(Context::Background()));
  auto first = std::make_shared<FakeEngine>(journal);
  first->filterDropped = 5;
  SessionTestAccess::attach(*daemon, first, nullptr, "n1");
  // While a session runs, the total reads the attached engine live.
  EXPECT_EQ(daemon->Counters().filterDropped, 5u);
  first->filterDropped = 7;
  // Cleanup must fold the engine's final count (7, not the 5 seen earlier) into the daemon's
  // total. Without that, the count would be lost with the engine.
  daemon->cleanupSession(CancelFunc());
  EXPECT_EQ(daemon->Counters().filterDropped, 7u);

  ASSERT_TRUE(daemon->beginSession(Context::Background()));
  auto second = std::make_shared<FakeEngine>(journal);
  second->filterDropped = 3;
  SessionTestAccess::attach(*daemon, second, nullptr, "n1");
  const Daemon::Counts c = daemon->Counters();
  // The 7 carried over from the first session plus the second engine's live 3 gives 10.
  EXPECT_EQ(c.filterDropped, 10u);
  EXPECT_EQ(c.controlReconnects, 1u);  // the second session's connection
  daemon->cleanupSession(CancelFunc());
}

TEST(StatusView, PublicEndpointAndRelayComeFromTheSessionsParts) {
  struct Case {
    const char* name;
    bool socket;
    std::optional<std::string> learned;
    std::optional<bool> relayConnected;  // nullopt: no relay client
    std::string wantPublic;
    bool wantRelay;
  };
  // A relayConnected of nullopt means no relay client is set at all, which reports the same as one
  // still connecting. PublicEndpoint is "" when there is no socket or nothing has been learned
  // yet, and an IPv6 endpoint keeps its brackets.
  const std::vector<Case> cases = {
      {"no session", false, {}, {}, "", false},
      {"nothing learned yet, relay connecting", true, {}, false, "", false},
      {"learned by STUN, relay connected", true, "198.51.100.2:41641", true, "198.51.100.2:41641", true},
      {"IPv6 in brackets", true, "[2001:db8::1]:41641", {}, "[2001:db8::1]:41641", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    auto daemon = newDaemon(journal);
    auto sock = std::make_shared<FakeSocket>(journal);
    if (c.learned) sock->publicEndpoint = *netip::AddrPort::Parse(*c.learned);
    SessionTestAccess::attach(*daemon, nullptr, c.socket ? sock : nullptr, "n1");
    if (c.relayConnected) {
      auto relay = std::make_shared<FakeRelay>();
      relay->connected = *c.relayConnected;
      SessionTestAccess::setRelay(*daemon, relay);
    }
    EXPECT_EQ(daemon->PublicEndpoint(), c.wantPublic);
    EXPECT_EQ(daemon->RelayConnected(), c.wantRelay);
  }
}

}  // namespace
}  // namespace tavrin::client
