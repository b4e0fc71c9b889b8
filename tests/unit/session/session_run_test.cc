// A whole control session against a control plane in process (gRPC on TLS, verified by pin),
// with journaling parts: the order of set-up and teardown, what the state file keeps, and how
// each registration outcome ends the session.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

#include "base/mutex.h"
#include "base/status.h"
#include "client/daemon.h"
#include "client/state.h"
#include "log_capture.h"
#include "session_fakes.h"
#include "temp_env.h"
#include "tlsid/certgen.h"
#include "tlsid/pin.h"

namespace tavrin::client {
namespace {

using namespace std::chrono_literals;

// The test sets it up while gRPC's server threads may already serve it; gRPC's own ordering is
// invisible to ThreadSanitizer, so what they share is under mu_.
class FakeControl final : public v1::ControlService::Service {
 public:
  // The reply, status and block flag are copied under mu_, and the RPC then answers from those
  // copies. A blocked call polls every 10ms until the client cancels, then returns CANCELLED.
  grpc::Status RegisterNode(grpc::ServerContext* ctx, const v1::RegisterNodeRequest* req,
                            v1::RegisterNodeResponse* resp) override {
    bool block;
    grpc::Status status;
    {
      MutexLock lock(mu_);
      registered_ = req->auth_key() + " " + req->hostname() + (req->machine_key().empty() && req->os().empty() ? "" : " +");
      block = block_;
      *resp = reply_;
      status = status_;
    }
    // calls is atomic and bumped outside the lock; waitFor reads it to learn that a registration
    // has reached the server.
    calls++;
    if (block) {
      while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
      return grpc::Status::CANCELLED;
    }
    return status;
  }
  // Sends one empty network map so the session applies it (the bare "engine" line), then holds the
  // stream open until the client cancels.
  grpc::Status StreamNetmap(grpc::ServerContext* ctx, const v1::StreamNetmapRequest*,
                            grpc::ServerWriter<v1::NetmapResponse>* w) override {
    w->Write(v1::NetmapResponse());
    while (!ctx->IsCancelled()) std::this_thread::sleep_for(10ms);
    return grpc::Status::CANCELLED;
  }

  // How registrations are answered.
  void Answer(v1::RegisterNodeResponse reply, grpc::Status status = grpc::Status::OK) {
    MutexLock lock(mu_);
    reply_ = std::move(reply);
    status_ = std::move(status);
  }
  // Registrations wait until the caller gives up.
  void Block() {
    MutexLock lock(mu_);
    block_ = true;
  }
  // The last registration's auth key and host name, " +" when it named a machine key or OS.
  std::string Registered() {
    MutexLock lock(mu_);
    return registered_;
  }
  std::atomic<int> calls{0};

 private:
  Mutex mu_;
  v1::RegisterNodeResponse reply_ GUARDED_BY(mu_);
  grpc::Status status_ GUARDED_BY(mu_) = grpc::Status::OK;
  bool block_ GUARDED_BY(mu_) = false;
  std::string registered_ GUARDED_BY(mu_);
};

// Node ID "n7" is what the state file must record. An empty token or address drives the fatal
// registration cases.
v1::RegisterNodeResponse Reply(std::string token, std::string ip) {
  v1::RegisterNodeResponse r;
  r.set_session_token(token);
  r.mutable_node()->set_id("n7");
  r.mutable_node()->set_ipv4_address(ip);
  return r;
}

// Member order matters. control is declared before server so the service outlives the server, and
// journal comes before daemon so the daemon's parts never outlive the journal they write to.
struct Harness {
  FakeControl control;
  std::unique_ptr<grpc::Server> server;
  std::string addr;
  std::string pin;
  Journal journal;
  testing::TempDir dir;
  testing::ScopedEnv env;
  std::unique_ptr<Daemon> daemon;
  JournalPlatform* platform = nullptr;  // owned by the daemon
  std::mutex enginesMu;
  std::vector<std::shared_ptr<FakeEngine>> engines;  // in the order the sessions made them

  // The default 30s retry keeps Run from retrying within a test unless the test passes a shorter
  // delay.
  explicit Harness(std::chrono::nanoseconds retryDelay = 30s) {
    auto now = std::chrono::system_clock::now();
    // The certificate is valid from an hour before now to an hour after, for localhost. The daemon
    // trusts it only through the pin taken from it.
    auto cert = tlsid::IssueCertificate({{"localhost"}, now - 1h, now + 1h});
    pin = tlsid::PinFromPEM(cert->cert_pem)->String();
    grpc::SslServerCredentialsOptions tls;
    tls.pem_key_cert_pairs.push_back({cert->key_pem, cert->cert_pem});
    int port = 0;
    grpc::ServerBuilder b;
    // Port 0 lets the system choose; the chosen port is written into port once BuildAndStart
    // returns.
    b.AddListeningPort("127.0.0.1:0", grpc::SslServerCredentials(tls), &port);
    b.RegisterService(&control);
    server = b.BuildAndStart();
    addr = Format("127.0.0.1:%d", port);
    // Points the state file into the temporary directory, where LoadState later reads it back.
    env.Set("TAVRIN_STATE_DIR", dir.str());

    DaemonConfig cfg;
    cfg.ServerAddr = addr;
    cfg.AuthKey = "k1";
    cfg.InterfaceName = "tav0";
    cfg.Hostname = "self";
    cfg.Trust.Pin = pin;
    DaemonHooks hooks;
    hooks.retryDelay = retryDelay;
    // Tests dereference platform right after construction, so NewDaemon must have made the
    // platform by then.
    hooks.newPlatform = [this] {
      auto p = std::make_unique<JournalPlatform>(journal);
      platform = p.get();
      return p;
    };
    hooks.parts.newSocket = [this](std::vector<std::string>, const PrivateKey&,
                                   const std::string&) -> Result<std::shared_ptr<SocketLayer>> {
      journal.add("socket new");
      return std::make_shared<FakeSocket>(journal);
    };
    // Engines are kept in creation order under enginesMu, because Run creates them on its own
    // thread while the test reads the list.
    hooks.parts.newEngine = [this](const std::string& iface, int mtu,
                                   SocketLayer&) -> Result<std::shared_ptr<WireGuardEngine>> {
      journal.add(Format("engine new %s %d", iface, mtu));
      auto engine = std::make_shared<FakeEngine>(journal);
      std::lock_guard lock(enginesMu);
      engines.push_back(engine);
      return engine;
    };
    daemon = std::move(*NewDaemon(cfg, hooks));
  }
  ~Harness() { server->Shutdown(); }

  // Polls every 20ms for up to 20s. On timeout it returns false instead of hanging, so callers can
  // still shut the session down before asserting.
  bool waitFor(const std::function<bool()>& done) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

// The set-up every session performs before registering: socket first, then the engine on tav0 with
// MTU 1420, its key, and port 41641.
const std::vector<std::string> kSetUp = {"socket new", "engine new tav0 1420", "key 64 hex digits", "port 41641"};
// Teardown closes the engine before the socket.
const std::vector<std::string> kTeardown = {"engine close", "socket close"};
const std::string kRouteRemove = "mesh route remove 100.64.0.0/10 tav0";

// The session's log lines about the mesh route.
std::vector<std::string> routeLines(const std::vector<std::string>& logs) {
  std::vector<std::string> out;
  std::ranges::copy_if(logs, std::back_inserter(out),
                       [](const std::string& l) { return l.starts_with("[daemon] route"); });
  return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Checks the journaled order of set-up and teardown, the route lines logged, the registration
// sent, the console output, and the saved state for each case.
TEST(RunSession, BuildsFollowsAndTearsDownInOrder) {
  struct Case {
    const char* name;
    std::string address;     // as the control plane writes it
    bool refuseRoute;        // the host refuses the mesh route
    std::vector<std::string> routeRemoved;
    std::vector<std::string> logs;  // the session's route lines
  };
  const std::string add = "mesh route add 100.64.0.0/10 tav0";
  // An IPv4-mapped address must be configured and printed as plain 100.64.0.7. When the host
  // refuses the route, the session logs the failure with "(continuing)" and goes on.
  const std::vector<Case> cases = {
      {"plain", "100.64.0.7", false, {kRouteRemove}, {}},
      {"IPv4-mapped", "::ffff:100.64.0.7", false, {kRouteRemove}, {}},
      // A route this session never got is not removed, and no failed removal is reported.
      {"route refused", "100.64.0.7", true, {},
       {"[daemon] route 100.64.0.0/10 via tav0: RTNETLINK answers: File exists (continuing)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.control.Answer(Reply("tok", c.address));
    h.platform->refuseMeshRoute = c.refuseRoute;
    LogCapture logs;
    Status result;
    ::testing::internal::CaptureStdout();
    // runSession blocks, so it runs on a thread. The test waits for the first network map and then
    // calls Disconnect to end it.
    std::thread session([&] { result = h.daemon->runSession(Context::Background()); });
    bool applied = h.waitFor([&] {
      auto lines = h.journal.lines();
      return std::find(lines.begin(), lines.end(), "engine") != lines.end();
    });
    h.daemon->Disconnect();
    session.join();
    // Stdout is read only after join, so every line the session printed is present.
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Asserted after join, so a timeout never leaves the session thread running.
    ASSERT_TRUE(applied);
    EXPECT_TRUE(result) << ErrOf(result).message();

    // The address is configured as a /32. With no rules, prefixes or peers, the filter, tunnel,
    // peers and engine lines are all in their empty forms. The route removal appears only when the
    // add succeeded.
    EXPECT_EQ(h.journal.lines(),
              concat({kSetUp, {"tun tav0 100.64.0.7/32", add, "filter 0 false", "tunnel ", "peers", "engine"},
                      c.routeRemoved, kTeardown}));
    EXPECT_EQ(routeLines(logs.lines()), c.logs);
    EXPECT_EQ(h.control.Registered(), "k1 self");  // no machine key, no OS
    // The console shows only the first 19 characters of the pin, followed by "...".
    EXPECT_EQ(out, "tavrin - Connecting to server...\n"
                   "Control channel: TLS, server key pinned to " + h.pin.substr(0, 19) + "...\n"
                   "Registered as self with IP 100.64.0.7\n"
                   "Interface tav0 configured with 100.64.0.7, routing 100.64.0.0/10\n"
                   "Connected to mesh. Press Ctrl+C to disconnect.\n"
                   "Access policy: none configured for this mesh\n");
    auto state = LoadState();
    ASSERT_TRUE(state);
    EXPECT_EQ(state->MeshIP, "100.64.0.7");
    EXPECT_EQ(state->NodeID, "n7");
    EXPECT_EQ(state->Hostname, "self");
    EXPECT_EQ(state->PinFor(h.addr), h.pin);
    // A successful pinned connection leaves exactly one pin stored for this server address.
    EXPECT_EQ(state->PinsFor(h.addr), std::vector<std::string>{h.pin});
    EXPECT_EQ(h.daemon->ControlState().first, "disconnected");
  }
}

TEST(RunSession, RegistrationOutcomes) {
  struct Case {
    const char* name;
    v1::RegisterNodeResponse reply;
    grpc::Status status;
    SessionEnd end;
    std::string message;
  };
  // A PERMISSION_DENIED refusal is classed RetryLater, while INTERNAL and every malformed reply
  // are Fatal. The session token is checked byte by byte, and the line break at offset 3 of
  // "tok\nen" is rejected.
  const std::vector<Case> cases = {
      {"no session token", Reply("", "100.64.0.7"), grpc::Status::OK, SessionEnd::Fatal,
       "the control plane did not issue a session token; it is older than this client and cannot authenticate node "
       "calls"},
      {"no mesh address", Reply("tok", ""), grpc::Status::OK, SessionEnd::Fatal,
       "server registered the node without a mesh IP"},
      {"refused", {}, grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "invalid pre-auth key"), SessionEnd::RetryLater,
       "failed to register node: rpc error: code = PermissionDenied desc = invalid pre-auth key"},
      {"server error", {}, grpc::Status(grpc::StatusCode::INTERNAL, "store broken"), SessionEnd::Fatal,
       "failed to register node: rpc error: code = Internal desc = store broken"},
      // gRPC would abort the process on the first call carrying it.
      {"session token with a line break", Reply("tok\nen", "100.64.0.7"), grpc::Status::OK, SessionEnd::Fatal,
       "the control plane issued a session token that cannot be sent back: byte 0x0a at offset 3 is not printable "
       "ASCII"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.control.Answer(c.reply, c.status);
    LogCapture logs;
    ::testing::internal::CaptureStdout();
    // The reply comes back at once, so runSession returns without needing Disconnect.
    Status result = h.daemon->runSession(Context::Background());
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), c.message);
    EXPECT_EQ(classifySessionEnd(result.error()), c.end);
    // No mesh route was added, so none is removed and no failed removal is reported.
    EXPECT_EQ(h.journal.lines(), concat({kSetUp, kTeardown}));
    EXPECT_TRUE(routeLines(logs.lines()).empty());
  }
}

// A session whose WireGuard device breaks ends with the cause in the log, and Run builds a
// new one after the retry delay.
TEST(RunSession, FailedDeviceEndsTheSessionAndRunTriesAgain) {
  // A 10ms retry delay lets Run start the second session quickly.
  Harness h(10ms);
  h.control.Answer(Reply("tok", "100.64.0.7"));
  // Counts the bare "engine" lines, one for each session's first network map.
  auto connectedSessions = [&] {
    auto lines = h.journal.lines();
    return std::count(lines.begin(), lines.end(), "engine");  // each session's first network map
  };
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Starts as a failure so that a Run that never assigns result fails the test.
  Status result = Fail(std::string("not run"));
  std::vector<std::string> logged;
  ::testing::internal::CaptureStdout();
  {
    LogCapture logs;
    std::thread run([&, ctx = ctx] { result = h.daemon->Run(ctx); });
    if (h.waitFor([&] { return connectedSessions() == 1; })) {
      std::shared_ptr<FakeEngine> first;
      {
        std::lock_guard lock(h.enginesMu);
        first = h.engines.front();
      }
      // Breaking the device calls the session's failure handler, which must end that session.
      first->fail(Error("tun read: File descriptor in bad state"));
    }
    h.waitFor([&] { return connectedSessions() == 2; });
    // Cancelling the context ends Run, and the test expects that end to count as success.
    cancel();
    run.join();
    logged = logs.lines();
  }
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result) << ErrOf(result).message();
  ASSERT_EQ(connectedSessions(), 2);
  // The log line must carry both the device's error and the retry delay.
  EXPECT_NE(std::find(logged.begin(), logged.end(),
                      "[daemon] WireGuard device failed: tun read: File descriptor in bad state (retrying in about 10ms)"),
            logged.end())
      << join(logged);
  // The broken engine was taken down before the next session built its own.
  auto lines = h.journal.lines();
  auto closed = std::find(lines.begin(), lines.end(), "engine close");
  auto second = std::find(std::next(std::find(lines.begin(), lines.end(), "engine new tav0 1420")), lines.end(),
                          "engine new tav0 1420");
  // The first engine close must come before the second "engine new", so two devices never exist on
  // tav0 at once.
  EXPECT_LT(closed, second);
}

TEST(RunSession, DisconnectDuringRegistrationEndsWithoutError) {
  Harness h;
  // Every registration now waits until its caller gives up.
  h.control.Block();
  Status result = Fail(std::string("not run"));
  ::testing::internal::CaptureStdout();
  std::thread session([&] { result = h.daemon->runSession(Context::Background()); });
  // Waits until the server has seen the call, so Disconnect lands during registration and not
  // before it.
  bool calling = h.waitFor([&] { return h.control.calls > 0; });
  // Disconnect cancels the pending call; the server's CANCELLED answer must end the session
  // without an error.
  h.daemon->Disconnect();
  session.join();
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(calling);
  EXPECT_TRUE(result) << ErrOf(result).message();
  EXPECT_EQ(h.journal.lines(), concat({kSetUp, kTeardown}));

  // Paused now: the next session starts nothing at all.
  h.journal.clear();
  // Disconnect leaves the daemon paused: runSession succeeds at once and creates no socket, engine
  // or route.
  EXPECT_TRUE(h.daemon->runSession(Context::Background()));
  EXPECT_TRUE(h.journal.lines().empty());
}

}  // namespace
}  // namespace tavrin::client
