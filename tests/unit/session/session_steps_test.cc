// The session's steps that decide things on their own: applying a network map in its fixed
// order, applying a heartbeat reply, and reporting endpoints only when they changed. The parts
// are fakes writing into one journal; endpoint reports go to a real gRPC server in process.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "client/daemon.h"
#include "log_capture.h"
#include "session_access.h"
#include "session_fakes.h"

namespace tavrin::client {

namespace {

using namespace std::chrono_literals;

v1::Node peer(std::string key, std::string host, std::string ip, std::vector<std::string> endpoints = {},
              std::vector<std::string> allowed = {}, std::vector<std::string> approved = {}) {
  v1::Node n;
  n.set_node_key(key);
  n.set_hostname(host);
  n.set_ipv4_address(ip);
  for (auto& e : endpoints) n.add_endpoints(e);
  for (auto& a : allowed) n.add_allowed_ips(a);
  for (auto& r : approved) n.add_approved_routes(r);
  return n;
}

// Both keys decode to 32 bytes, as the engine would insist.
const std::string kKeyA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kKeyB = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";

struct Fixture {
  Journal journal;
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>(journal);
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>(journal);
  std::unique_ptr<Daemon> daemon;

  explicit Fixture(bool acceptRoutes = false, std::string nodeID = "n1") {
    DaemonConfig cfg;
    cfg.ServerAddr = "control.test:7443";
    cfg.Hostname = "self";
    cfg.AcceptRoutes = acceptRoutes;
    DaemonHooks hooks;
    hooks.newPlatform = [this] { return std::make_unique<JournalPlatform>(journal); };
    daemon = std::move(*NewDaemon(cfg, hooks));
    SessionTestAccess::attach(*daemon, engine, socket, std::move(nodeID));
  }
};

std::vector<std::string> stdoutLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// The log lines of an applied map but its closing timing line, whose duration varies; that line
// must be there, once, and last.
std::vector<std::string> mapLines(LogCapture& logs) {
  auto lines = logs.lines();
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return lines;
  EXPECT_EQ(lines.back().rfind("[netmap] applied ", 0), 0u) << lines.back();
  lines.pop_back();
  return lines;
}

TEST(ApplyNetmap, AppliesEveryStepInOrderAndScreensPeers) {
  Fixture f(/*acceptRoutes=*/true);
  LogCapture logs;
  v1::NetmapResponse map;
  *map.add_peers() = peer(kKeyA, "alpha", "100.64.0.2", {"10.0.0.2:41641", "192.0.2.7:41641"},
                          {"100.64.0.2/32", "0.0.0.0/0"}, {"10.1.0.0/16"});
  *map.add_peers() = peer("", "keyless", "100.64.0.3");
  *map.add_peers() = peer("AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=", "outside", "10.0.0.5", {}, {"10.0.0.5/32"});
  *map.add_peers() = peer(kKeyB, "bravo", "100.64.0.4");
  map.set_policy_enforced(false);
  map.mutable_self()->add_approved_routes("192.168.7.0/24");

  ::testing::internal::CaptureStdout();
  f.daemon->applyNetmap(map);
  const auto out = stdoutLines(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(f.journal.lines(), (std::vector<std::string>{
                           "filter 0 false",
                           "tunnel 10.1.0.0/16",
                           "peers " + kKeyA + "[10.0.0.2:41641 192.0.2.7:41641] " + kKeyB + "[]",
                           "engine " + kKeyA + "@" + kKeyA + "=100.64.0.2/32 10.1.0.0/16/25 " + kKeyB + "@" + kKeyB +
                               "=100.64.0.4/32/25",
                           "route add 10.1.0.0/16 tav0",
                       }));
  EXPECT_EQ(out, (std::vector<std::string>{
                     "Peer: alpha (100.64.0.2) candidates=10.0.0.2:41641,192.0.2.7:41641",
                     "Peer: bravo (100.64.0.4) candidates=(none)",
                     "Access policy: none configured for this mesh",
                 }));
  EXPECT_EQ(mapLines(logs), (std::vector<std::string>{
                            "[netmap] ignoring allowed_ips [0.0.0.0/0] for peer alpha: only its own /32 inside "
                            "100.64.0.0/10 and its approved routes are routable",
                            "[netmap] ignoring allowed_ips [10.0.0.5/32] for peer outside: only its own /32 inside "
                            "100.64.0.0/10 and its approved routes are routable",
                            "[netmap] skipping peer outside: address \"10.0.0.5\" is outside 100.64.0.0/10",
                            "[routes] 10.1.0.0/16 via alpha (100.64.0.2)",
                        }));
  auto peers = SessionTestAccess::peers(*f.daemon);
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].Name, "alpha");
  EXPECT_EQ(peers[0].DNSName, "alpha.mesh.internal");
  EXPECT_EQ(peers[0].Path, "");
  EXPECT_FALSE(peers[0].LastSeen.empty());
}

// A peer picks its own host name and reports its own endpoints; on every other node they must
// not forge log or output lines nor reach the terminal as escape sequences.
TEST(ApplyNetmap, PeerChosenTextStaysOnItsLine) {
  Fixture f;
  LogCapture logs;
  v1::NetmapResponse map;
  *map.add_peers() = peer(kKeyA, "evil\n2026/01/01 00:00:00 [daemon] forged\x1b[2J", "100.64.0.2",
                          {"192.0.2.9:1\nforged", "192.0.2.7:41641"}, {"\r\x1b]0;t\x07"});
  ::testing::internal::CaptureStdout();
  f.daemon->applyNetmap(map);
  const auto out = stdoutLines(::testing::internal::GetCapturedStdout());

  EXPECT_EQ(out, (std::vector<std::string>{
                     "Peer: evil?2026/01/01 00:00:00 [daemon] forged?[2J (100.64.0.2) "
                     "candidates=192.0.2.9:1?forged,192.0.2.7:41641",
                     "Access policy: none configured for this mesh",
                 }));
  EXPECT_EQ(mapLines(logs), (std::vector<std::string>{
                            "[netmap] ignoring allowed_ips [??]0;t?] for peer evil?2026/01/01 00:00:00 [daemon] "
                            "forged?[2J: only its own /32 inside 100.64.0.0/10 and its approved routes are routable",
                        }));
  auto peers = SessionTestAccess::peers(*f.daemon);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "evil?2026/01/01 00:00:00 [daemon] forged?[2J");
  EXPECT_EQ(peers[0].DNSName, "evil-2026-01-01-00-00-00-daemon-forged-2j.mesh.internal");
}

TEST(ApplyNetmap, AccessPolicyLines) {
  struct Case {
    const char* name;
    bool enforced;
    std::vector<std::vector<std::string>> rules;  // source prefixes per rule
    std::string filter;                           // the policy the engine gets
    std::string line;                             // what the user is told, empty for nothing
  };
  const std::vector<Case> cases = {
      {"no policy", false, {}, "filter 0 false", "Access policy: none configured for this mesh"},
      {"rules in force", true, {{"100.64.0.0/10"}, {"100.64.0.9/32"}}, "filter 2 true",
       "Access policy: 2 inbound rules in force"},
      {"enforced and empty", true, {}, "filter 0 true",
       "Access policy: in force, and it grants this node nothing — all inbound traffic is dropped"},
      // Unusable rules deny everything, even when the map says no policy is in force.
      {"unusable rules", false, {{"not-a-prefix"}}, "filter 0 true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    LogCapture logs;
    v1::NetmapResponse map;
    map.set_policy_enforced(c.enforced);
    for (const auto& srcs : c.rules) {
      auto* r = map.add_filter_rules();
      for (const auto& s : srcs) r->add_src_ips(s);
    }
    ::testing::internal::CaptureStdout();
    f.daemon->applyNetmap(map);
    const auto out = stdoutLines(::testing::internal::GetCapturedStdout());
    EXPECT_EQ(f.journal.lines().at(0), c.filter);
    EXPECT_EQ(f.journal.lines().back(), "engine");  // an empty map still replaces the peer set
    if (c.line.empty()) {
      EXPECT_TRUE(out.empty());
      const auto lines = mapLines(logs);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].rfind("[daemon] unusable ACL rules from server, denying all inbound traffic: ", 0), 0u);
    } else {
      EXPECT_EQ(out, std::vector<std::string>{c.line});
    }
  }
}

TEST(ApplyNetmap, RefusedMapLeavesRoutesAndPeerListAsTheyWere) {
  Fixture f(/*acceptRoutes=*/true);
  v1::NetmapResponse first;
  *first.add_peers() = peer(kKeyA, "alpha", "100.64.0.2");
  ::testing::internal::CaptureStdout();
  f.daemon->applyNetmap(first);

  f.engine->refuse = true;
  f.journal.clear();
  LogCapture logs;
  v1::NetmapResponse second;
  *second.add_peers() = peer(kKeyB, "bravo", "100.64.0.4", {}, {}, {"10.2.0.0/16"});
  f.daemon->applyNetmap(second);
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(f.journal.lines().back().rfind("engine", 0), 0u);  // no route was installed after the refusal
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"Error applying netmap: device refused"});
  auto peers = SessionTestAccess::peers(*f.daemon);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].Name, "alpha");
}

// Maps after the first go down as their changes: peers added, changed or gone, in map order,
// and the status list says what a fresh daemon applying the same map says. A map the engine
// refused, new tunnel routes or a map listing a key twice send the next map whole.
TEST(ApplyNetmap, LaterMapsGoDownAsTheirChanges) {
  const std::string kKeyC = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  auto mapOf = [](std::vector<v1::Node> nodes) {
    v1::NetmapResponse m;
    for (auto& n : nodes) *m.add_peers() = std::move(n);
    return m;
  };
  const v1::Node a = peer(kKeyA, "alpha", "100.64.0.2", {"192.0.2.1:1"});
  const v1::Node aMoved = peer(kKeyA, "alpha", "100.64.0.2", {"192.0.2.9:9"});
  const v1::Node b = peer(kKeyB, "bravo", "100.64.0.3");
  const v1::Node c = peer(kKeyC, "charlie", "100.64.0.4");
  const v1::Node cOutside = peer(kKeyC, "charlie", "10.0.0.4");
  const v1::Node bRouting = peer(kKeyB, "bravo", "100.64.0.3", {}, {}, {"10.7.0.0/16"});
  struct Step {
    const char* name;
    v1::NetmapResponse map;
    std::vector<std::string> journal;  // what the socket layer and the engine were given
    bool refuse = false;
  };
  const std::vector<Step> steps = {
      {"first map", mapOf({a, b}),
       {"tunnel ", "peers " + kKeyA + "[192.0.2.1:1] " + kKeyB + "[]",
        "engine " + kKeyA + "@" + kKeyA + "=100.64.0.2/32/25 " + kKeyB + "@" + kKeyB + "=100.64.0.3/32/25"}},
      {"nothing changed", mapOf({a, b}), {"peers changes", "engine changes"}},
      {"one moves, one joins, one leaves", mapOf({c, aMoved}),
       {"peers changes +" + kKeyC + "[] +" + kKeyA + "[192.0.2.9:9] -" + kKeyB,
        "engine changes +" + kKeyC + "@" + kKeyC + "=100.64.0.4/32/25 +" + kKeyA + "@" + kKeyA +
            "=100.64.0.2/32/25 -" + kKeyB}},
      {"one becomes unusable", mapOf({cOutside, aMoved}),
       {"peers changes -" + kKeyC, "engine changes -" + kKeyC}},
      {"refused", mapOf({aMoved, b}), {"peers changes +" + kKeyB + "[]", "engine changes +" + kKeyB + "@" + kKeyB + "=100.64.0.3/32/25"}, true},
      {"after a refusal", mapOf({aMoved, b}),
       {"tunnel ", "peers " + kKeyA + "[192.0.2.9:9] " + kKeyB + "[]",
        "engine " + kKeyA + "@" + kKeyA + "=100.64.0.2/32/25 " + kKeyB + "@" + kKeyB + "=100.64.0.3/32/25"}},
      {"new tunnel routes", mapOf({aMoved, bRouting}),
       {"tunnel 10.7.0.0/16", "peers " + kKeyA + "[192.0.2.9:9] " + kKeyB + "[]",
        "engine " + kKeyA + "@" + kKeyA + "=100.64.0.2/32/25 " + kKeyB + "@" + kKeyB + "=100.64.0.3/32 10.7.0.0/16/25",
        "route add 10.7.0.0/16 tav0"}},
      {"a key listed twice", mapOf({aMoved, bRouting, aMoved}),
       {"tunnel 10.7.0.0/16", "peers " + kKeyA + "[192.0.2.9:9] " + kKeyB + "[] " + kKeyA + "[192.0.2.9:9]",
        "engine " + kKeyA + "@" + kKeyA + "=100.64.0.2/32/25 " + kKeyB + "@" + kKeyB + "=100.64.0.3/32 10.7.0.0/16/25 " +
            kKeyA + "@" + kKeyA + "=100.64.0.2/32/25"}},
      {"and the map after it", mapOf({aMoved, bRouting}),
       {"tunnel 10.7.0.0/16", "peers " + kKeyA + "[192.0.2.9:9] " + kKeyB + "[]",
        "engine " + kKeyA + "@" + kKeyA + "=100.64.0.2/32/25 " + kKeyB + "@" + kKeyB + "=100.64.0.3/32 10.7.0.0/16/25"}},
  };
  // The user's lines go to stdout, which gtest reports failures on.
  auto quietly = [](Daemon& d, const v1::NetmapResponse& m) {
    ::testing::internal::CaptureStdout();
    d.applyNetmap(m);
    ::testing::internal::GetCapturedStdout();
  };
  Fixture f(/*acceptRoutes=*/true);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    f.engine->refuse = step.refuse;
    f.journal.clear();
    quietly(*f.daemon, step.map);
    std::vector<std::string> given;
    for (const std::string& line : f.journal.lines()) {
      if (line.starts_with("peers") || line.starts_with("engine") || line.starts_with("tunnel") ||
          line.starts_with("route")) {
        given.push_back(line);
      }
    }
    EXPECT_EQ(given, step.journal);
    if (step.refuse) continue;
    Fixture fresh(/*acceptRoutes=*/true);
    quietly(*fresh.daemon, step.map);
    auto got = SessionTestAccess::peers(*f.daemon), want = SessionTestAccess::peers(*fresh.daemon);
    for (auto* rows : {&got, &want}) {
      for (PeerInfo& p : *rows) p.LastSeen.clear();
    }
    EXPECT_EQ(got, want);
  }
}

TEST(ApplyNetmap, WithoutEngineTheMapIsDropped) {
  Fixture f;
  SessionTestAccess::attach(*f.daemon, nullptr, f.socket, "n1");
  LogCapture logs;
  v1::NetmapResponse map;
  *map.add_peers() = peer(kKeyA, "alpha", "100.64.0.2");
  f.daemon->applyNetmap(map);
  EXPECT_TRUE(f.journal.lines().empty());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[netmap] dropped an update: the session has no engine or socket yet"});
}

TEST(ApplyHeartbeat, RelayAccessAndToken) {
  Fixture f;
  auto relay = std::make_shared<FakeRelay>();
  // (relay_access, flag afterwards): 0 leaves the flag as it was.
  const std::vector<std::pair<v1::RelayAccess, bool>> steps = {
      {v1::RELAY_ACCESS_RESTRICTED_BY_POLICY, true}, {v1::RELAY_ACCESS_UNSPECIFIED, true},
      {v1::RELAY_ACCESS_ENABLED, false},             {v1::RELAY_ACCESS_RESTRICTED_BY_POLICY, true},
      {v1::RELAY_ACCESS_UNAVAILABLE, false},         {v1::RELAY_ACCESS_UNSPECIFIED, false},
  };
  for (const auto& [access, want] : steps) {
    v1::HeartbeatResponse reply;
    reply.set_relay_access(access);
    reply.set_relay_token("ignored without a relay");
    f.daemon->applyHeartbeat(reply);
    EXPECT_EQ(SessionTestAccess::relayRestricted(*f.daemon), want) << v1::RelayAccess_Name(access);
  }
  SessionTestAccess::setRelay(*f.daemon, relay);
  v1::HeartbeatResponse reply;
  f.daemon->applyHeartbeat(reply);
  reply.set_relay_token("v1.n1.1900000000.mac");
  f.daemon->applyHeartbeat(reply);
  EXPECT_EQ(relay->tokens, std::vector<std::string>{"v1.n1.1900000000.mac"});
}

// A control plane in process that records endpoint reports and fails them on request. The test
// and gRPC's server threads share it; gRPC orders them by locks of its own, which ThreadSanitizer
// cannot see in the uninstrumented library, so every field is read and written under mu.
class EndpointServer final : public v1::ControlService::Service {
 public:
  grpc::Status UpdateEndpoints(grpc::ServerContext* ctx, const v1::UpdateEndpointsRequest* req,
                               v1::UpdateEndpointsResponse*) override {
    MutexLock lock(mu);
    std::string auth;
    if (auto it = ctx->client_metadata().find("authorization"); it != ctx->client_metadata().end()) {
      auth.assign(it->second.data(), it->second.size());
    }
    std::vector<std::string> eps(req->endpoints().begin(), req->endpoints().end());
    if (holdFirst_ && calls_++ == 0) {
      inFlight_++;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
      cv.notify_all();
      cv.wait_for(lock, 5s, [&]() REQUIRES(mu) { return released_; });
      inFlight_--;
    } else {
      maxInFlight_ = std::max(maxInFlight_, inFlight_ + 1);
    }
    // Recorded as answered: the order the control plane ends up with.
    reports_.push_back(req->node_id() + " " + join(eps) + (auth.empty() ? "" : " (" + auth + ")"));
    return failWith_;
  }
  // The first report then waits for Release (at most 5 s) before it is answered.
  void HoldFirst() {
    MutexLock lock(mu);
    holdFirst_ = true;
  }
  bool WaitHeld() {
    MutexLock lock(mu);
    return cv.wait_for(lock, 5s, [&]() REQUIRES(mu) { return inFlight_ > 0; });
  }
  void Release() {
    MutexLock lock(mu);
    released_ = true;
    cv.notify_all();
  }
  // Every report from now on is answered with status.
  void FailWith(grpc::Status status) {
    MutexLock lock(mu);
    failWith_ = std::move(status);
  }
  std::vector<std::string> Reports() {
    MutexLock lock(mu);
    return reports_;
  }
  int MaxInFlight() {
    MutexLock lock(mu);
    return maxInFlight_;
  }

 private:
  Mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> reports_ GUARDED_BY(mu);
  grpc::Status failWith_ GUARDED_BY(mu) = grpc::Status::OK;
  bool holdFirst_ GUARDED_BY(mu) = false;
  bool released_ GUARDED_BY(mu) = false;
  int calls_ GUARDED_BY(mu) = 0;
  int inFlight_ GUARDED_BY(mu) = 0;
  int maxInFlight_ GUARDED_BY(mu) = 0;
};

struct EndpointHarness {
  EndpointServer service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<control::ControlServiceClient> stub;
  EndpointHarness() {
    int port = 0;
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
    stub = std::make_unique<control::ControlServiceClient>(
        control::Dial(Format("127.0.0.1:%d", port), grpc::InsecureChannelCredentials()));
  }
  ~EndpointHarness() { server->Shutdown(); }
  std::vector<std::string> reports() { return service.Reports(); }
};

TEST(ReportEndpoints, SendsOnlyChangesAndRetriesAfterFailures) {
  EndpointHarness h;
  Fixture f;
  LogCapture logs;
  const Context ctx = Context::Background();
  ::testing::internal::CaptureStdout();

  f.socket->SetEndpoints({"10.0.0.2:41641", "10.0.0.1:41641"});
  f.daemon->reportEndpoints(ctx, *h.stub);
  f.socket->SetEndpoints({"10.0.0.1:41641", "10.0.0.2:41641"});  // same set, other order
  f.daemon->reportEndpoints(ctx, *h.stub);
  EXPECT_EQ(h.reports(), std::vector<std::string>{"n1 10.0.0.1:41641 10.0.0.2:41641"});

  // A failed report is sent again at the next refresh; "pending approval" is not logged, and an
  // unavailable server also has the client move to a fresh connection.
  const std::vector<std::pair<grpc::Status, size_t>> failures = {
      {grpc::Status(grpc::StatusCode::UNAVAILABLE, "control plane restarting"), 2},
      {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "pending approval"), 0},
  };
  f.socket->SetEndpoints({"10.0.0.3:41641"});
  for (const auto& [status, logged] : failures) {
    logs.clear();
    h.service.FailWith(status);
    f.daemon->reportEndpoints(ctx, *h.stub);
    EXPECT_EQ(logs.lines().size(), logged) << status.error_message();
  }
  h.service.FailWith(grpc::Status::OK);
  f.daemon->reportEndpoints(ctx, *h.stub);
  f.daemon->reportEndpoints(ctx, *h.stub);
  EXPECT_EQ(h.reports().size(), 4u);  // the first, the two failures, one success, no repeat

  f.socket->SetEndpoints({});
  logs.clear();
  f.daemon->reportEndpoints(ctx, *h.stub);
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"[daemon] no reachable local address to advertise yet"});

  EXPECT_EQ(stdoutLines(::testing::internal::GetCapturedStdout()),
            (std::vector<std::string>{"Reported endpoints: [10.0.0.1:41641 10.0.0.2:41641]",
                                      "Reported endpoints: [10.0.0.3:41641]"}));
  EXPECT_EQ(h.reports().size(), 4u);
}

// The refresh loop and the network-change path both report: never two at once, and the last
// report the control plane answers carries the newest set.
TEST(ReportEndpoints, ReportsNeverOverlapAndTheNewestSetIsSentLast) {
  EndpointHarness h;
  h.service.HoldFirst();
  Fixture f;
  const Context ctx = Context::Background();
  ::testing::internal::CaptureStdout();
  f.socket->SetEndpoints({"10.0.0.1:41641"});
  std::thread refresh([&] { f.daemon->reportEndpoints(ctx, *h.stub); });
  ASSERT_TRUE(h.service.WaitHeld());

  f.socket->SetEndpoints({"10.0.0.2:41641"});
  std::thread change([&] { f.daemon->reportEndpoints(ctx, *h.stub); });
  // A second report, if one went out, reaches the server while the first is held.
  std::this_thread::sleep_for(300ms);
  h.service.Release();
  change.join();
  refresh.join();
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(h.service.MaxInFlight(), 1);
  EXPECT_EQ(h.reports(), (std::vector<std::string>{"n1 10.0.0.1:41641", "n1 10.0.0.2:41641"}));
}

TEST(ReportEndpoints, WithoutNodeIdentifierNothingIsSent) {
  EndpointHarness h;
  Fixture f(false, /*nodeID=*/"");
  f.socket->SetEndpoints({"10.0.0.1:41641"});
  f.daemon->reportEndpoints(Context::Background(), *h.stub);
  EXPECT_TRUE(h.reports().empty());
}

// After a change the endpoints are reported again even when they read the same (the last report
// may have been lost with the old address), and every part redoes what the change made stale.
TEST(NetworkChange, RedoesPathsRelayReportAndControlConnection) {
  EndpointHarness h;
  Fixture f;
  auto relay = std::make_shared<FakeRelay>();
  SessionTestAccess::setRelay(*f.daemon, relay);
  const Context ctx = Context::Background();
  ::testing::internal::CaptureStdout();
  f.socket->SetEndpoints({"10.0.0.1:41641"});
  f.daemon->reportEndpoints(ctx, *h.stub);
  f.journal.clear();
  LogCapture logs;

  f.daemon->networkChanged(ctx, *h.stub, "address 10.0.0.7 added on eth0");
  ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(f.journal.lines(), std::vector<std::string>{"socket network changed"});
  EXPECT_TRUE(relay->checked);
  EXPECT_EQ(h.reports(), (std::vector<std::string>{"n1 10.0.0.1:41641", "n1 10.0.0.1:41641"}));
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                            "[daemon] network changed: address 10.0.0.7 added on eth0; redoing: socket paths, "
                            "relay connection, endpoint report, control connection",
                            "[control] moving to a fresh connection: network changed"}));
}

}  // namespace
}  // namespace tavrin::client
