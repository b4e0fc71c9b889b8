/*
 * Tests the client daemon's creation checks and its Run loop. NewDaemon checks the configuration
 * in a fixed order and asks the platform hook whether subnet routing is supported. The Run tests
 * replace the session hook with ScriptedSessions, which goes through beginSession and
 * finishSession like a real session but lets each test choose how each session ends. Start runs
 * Run on its own thread under a cancellable context. Tests watch progress through ControlState,
 * the count of started sessions and captured log lines, polling with Eventually because Run works
 * on another thread.
 */
#include "client/daemon.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/status.h"

namespace tavrin::client {
namespace {

using namespace std::chrono_literals;

// Answers only the question the daemon asks at creation.
class HostWithoutRouting : public platform::Platform {
 public:
  // routing_ is the only behaviour this host has; every host change succeeds without doing
  // anything.
  explicit HostWithoutRouting(bool routing) : routing_(routing) {}
  Status AddRoute(const netip::Prefix&, const std::string&) override { return {}; }
  Status AddSubnetRoute(const netip::Prefix&, const std::string&) override { return {}; }
  Status CleanupDNS(const std::string&, const std::string&) override { return {}; }
  Status ConfigureDNS(const std::string&, const netip::Addr&, const std::string&) override { return {}; }
  Status ConfigureTUN(const std::string&, const netip::Addr&, int) override { return {}; }
  Status DisableSubnetRouter(const std::string&, const std::vector<netip::Prefix>&) override { return {}; }
  Status EnableSubnetRouter(const std::string&, const std::vector<netip::Prefix>&, bool) override { return {}; }
  Status RemoveRoute(const netip::Prefix&, const std::string&) override { return {}; }
  Status RemoveSubnetRoute(const netip::Prefix&, const std::string&) override { return {}; }
  bool SupportsSubnetRouting() const override { return routing_; }

 private:
  bool routing_;
};

// A server address is the only field set, so each refusal case can break one rule at a time.
DaemonConfig ValidConfig() {
  DaemonConfig cfg;
  cfg.ServerAddr = "ctl.example:50051";
  return cfg;
}

DaemonHooks HostHooks(bool routing) {
  DaemonHooks h;
  // Each daemon gets a fresh fake platform built on demand, which captures only whether routing is
  // supported.
  h.newPlatform = [routing] { return std::make_unique<HostWithoutRouting>(routing); };
  return h;
}

// Cases that break two rules at once show which check runs first: port, then MTU, then update URL,
// then server address, then routes. A want ending in ": " is a prefix that the parser's detail
// follows.
TEST(NewDaemon, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(DaemonConfig&)> edit;
    bool routing;
    std::string want;
  } cases[] = {
      {"port negative", [](DaemonConfig& c) { c.ListenPort = -1; }, true, "port must be between 0 and 65535"},
      {"port above 65535", [](DaemonConfig& c) { c.ListenPort = 65536; }, true, "port must be between 0 and 65535"},
      // Would wrap to 10641 as a 16-bit port.
      {"port wrapping", [](DaemonConfig& c) { c.ListenPort = 4294977937; }, true, "port must be between 0 and 65535"},
      {"port before mtu", [](DaemonConfig& c) { c.ListenPort = 70000; c.MTU = 1; }, true,
       "port must be between 0 and 65535"},
      {"mtu low", [](DaemonConfig& c) { c.MTU = 1279; }, true, "mtu must be between 1280 and 1984"},
      {"mtu high", [](DaemonConfig& c) { c.MTU = 1985; }, true, "mtu must be between 1280 and 1984"},
      {"mtu before server", [](DaemonConfig& c) { c.MTU = 8920; c.ServerAddr = ""; }, true,
       "mtu must be between 1280 and 1984"},
      {"update url before server", [](DaemonConfig& c) { c.UpdateURL = "http://x/api/v1/version"; c.ServerAddr = ""; },
       true, "update URL must be an absolute HTTPS URL without user info"},
      {"no server", [](DaemonConfig& c) { c.ServerAddr = ""; }, true, "server address is required"},
      {"bad route", [](DaemonConfig& c) { c.AdvertiseRoutes = {"10.1.0.0/16", "not-a-prefix"}; }, true,
       "--advertise-routes: "},
      {"routes where unsupported", [](DaemonConfig& c) { c.AdvertiseRoutes = {"10.1.0.0/16"}; }, false,
       "--advertise-routes: not supported on this platform yet (only Linux can act as a subnet router)"},
      {"accept where unsupported", [](DaemonConfig& c) { c.AcceptRoutes = true; }, false,
       "--accept-routes: not supported on this platform yet"},
      {"bad route where unsupported", [](DaemonConfig& c) { c.AdvertiseRoutes = {"100.64.1.0/24"}; }, false,
       "--advertise-routes: "},
  };
  for (const auto& c : cases) {
    DaemonConfig cfg = ValidConfig();
    c.edit(cfg);
    auto d = NewDaemon(cfg, HostHooks(c.routing));
    ASSERT_FALSE(d) << c.name;
    const std::string& msg = d.error().message();
    // Prefix errors come from parsing a route and are never the platform's not-supported error,
    // even on a host without routing. The last case shows a bad prefix is refused before the
    // platform is asked.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.want) && msg.size() > c.want.size()) << c.name << ": " << msg;
      EXPECT_FALSE(Is(d.error(), platform::ErrNotSupported)) << c.name;
    } else {
      // Exact messages carry ErrNotSupported exactly when the host cannot route, so a platform
      // limit can be told apart from a bad value.
      EXPECT_EQ(msg, c.want) << c.name;
      EXPECT_EQ(Is(d.error(), platform::ErrNotSupported), !c.routing) << c.name;
    }
  }
}

// MTU and port come out as 1420 and 41641 when left as constructed, Version and UpdateURL are
// trimmed, and advertised prefixes are sorted and de-duplicated: {10.2, 10.1, 10.2} becomes {10.1,
// 10.2}.
TEST(NewDaemon, DefaultsAndNormalisedValues) {
  DaemonConfig cfg = ValidConfig();
  cfg.Version = " 0.2.0\n";
  cfg.UpdateURL = "  https://releases.example/api/v1/version ";
  cfg.AdvertiseRoutes = {"10.2.0.0/16", "10.1.0.0/16", "10.2.0.0/16"};
  cfg.AcceptRoutes = true;
  auto d = NewDaemon(cfg, HostHooks(true));
  ASSERT_TRUE(d) << d.error().message();
  const DaemonConfig& got = (*d)->Config();
  EXPECT_EQ(got.MTU, 1420);
  EXPECT_EQ(got.ListenPort, 41641);
  EXPECT_EQ(got.Version, "0.2.0");
  EXPECT_EQ(got.UpdateURL, "https://releases.example/api/v1/version");
  std::vector<std::string> adv;
  for (const auto& p : (*d)->Advertised()) adv.push_back(p.String());
  EXPECT_EQ(adv, (std::vector<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  // A daemon that has not run yet reports "connecting" with no detail.
  EXPECT_EQ((*d)->ControlState(), (std::pair<std::string, std::string>{"connecting", ""}));

  // The bounds 1280 and 65535 are kept unchanged, matching the inclusive ranges in the refusal
  // messages.
  cfg.MTU = 1280;
  cfg.ListenPort = 65535;  // the highest port is a port
  auto kept = NewDaemon(cfg, HostHooks(true));
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->Config().MTU, 1280);
  EXPECT_EQ((*kept)->Config().ListenPort, 65535);
}

TEST(NewDaemon, ThisHostCanRouteSubnets) {
  DaemonConfig cfg = ValidConfig();
  cfg.AdvertiseRoutes = {"192.168.50.0/24"};
  cfg.AcceptRoutes = true;
  // No hooks are passed here, so the host's own platform answers, and the test passes only where
  // it supports subnet routing.
  auto d = NewDaemon(cfg);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->Advertised().size(), 1u);
}

// Collects log lines for assertions.
class LogCapture {
 public:
  // The sink is process-wide, so lines from any thread land here, guarded by mu_, until the
  // destructor clears the sink.
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::SetSink(nullptr); }
  // Matches substrings, so a check can name only part of a line.
  bool Has(std::string_view text) {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Polls every 2ms until pred holds or the limit passes, then tries once more so a condition
// reached during the last sleep still counts.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

// A session runner playing a script: each started session takes the next step; without a
// step left a session lasts until it is cancelled.
class ScriptedSessions {
 public:
  using Step = std::function<Status(Daemon&, const Context&)>;

  void Add(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  // retry becomes the daemon's wait before retrying a refused registration. The 1h default keeps
  // any test from reaching a second attempt by waiting alone.
  DaemonHooks Hooks(std::chrono::nanoseconds retry = 1h) {
    DaemonHooks h = HostHooks(true);
    h.retryDelay = retry;
    // calls_ counts every call, including those where beginSession starts nothing because the
    // daemon is paused. started_ counts only sessions that began.
    h.runSession = [this](Daemon& d, const Context& ctx) -> Status {
      {
        std::lock_guard lock(mu_);
        calls_++;
      }
      auto session = d.beginSession(ctx);
      // No session was begun, so the call ends without error and is not counted as started.
      if (!session) return {};
      Step step;
      {
        std::lock_guard lock(mu_);
        started_++;
        if (!steps_.empty()) {
          step = std::move(steps_.front());
          steps_.pop_front();
        }
      }
      // Without a step the session ends only when its context is cancelled, by Disconnect,
      // Shutdown or the end of Run's context.
      Status result = step ? step(d, *session) : Status();
      if (!step) session->Wait();
      // finishSession takes the step's result and decides what Run sees;
      // SideTaskErrorWinsOverTheSessionResult shows an endSession error taking its place.
      return d.finishSession(result);
    };
    return h;
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::deque<Step> steps_;
  int started_ = 0;
  int calls_ = 0;
};

// A step that returns err at once.
ScriptedSessions::Step Ends(Error err) {
  // A default-constructed Error tests false, so Ends(Error()) gives a clean end.
  return [err](Daemon&, const Context&) -> Status {
    if (err) return Fail(err);
    return {};
  };
}

// A step that lasts until its session is cancelled, then waits for the gate.
ScriptedSessions::Step UntilCancelledThen(std::shared_future<void> gate) {
  // The gate holds the step after cancellation, so a test can act while the old session is still
  // finishing.
  return [gate](Daemon&, const Context& ctx) -> Status {
    ctx.Wait();
    gate.wait();
    return {};
  };
}

struct Running {
  std::unique_ptr<Daemon> d;
  CancelFunc cancel;
  std::future<Status> result;
  // Destroyed first: a failed assertion leaves before the test cancels, and the run must end.
  std::shared_ptr<void> cancelOnExit;
};

Running Start(DaemonHooks hooks, DaemonConfig cfg = ValidConfig()) {
  auto d = NewDaemon(cfg, std::move(hooks));
  EXPECT_TRUE(d);
  Running r{std::move(*d), {}, {}};
  auto [ctx, cancel] = WithCancel(Context::Background());
  r.cancel = cancel;
  // A null shared_ptr with a deleter still calls the deleter when the last copy goes, which
  // cancels Run's context.
  r.cancelOnExit = std::shared_ptr<void>(nullptr, [cancel](void*) { cancel(); });
  Daemon* dp = r.d.get();
  // The future from std::async waits for Run in its destructor, so Run must end before Running is
  // gone, and cancelOnExit makes sure it does.
  r.result = std::async(std::launch::async, [dp, ctx] { return dp->Run(ctx); });
  return r;
}

using State = std::pair<std::string, std::string>;

// A session error that is neither a re-registration nor a refusal ends Run with that same error
// after one session.
TEST(Run, FatalErrorEndsRun) {
  ScriptedSessions script;
  Error boom = Error("failed to init wgengine: no tun");
  script.Add(Ends(boom));
  auto r = Start(script.Hooks());
  Status got = r.result.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), boom);
  EXPECT_EQ(script.started(), 1);
}

TEST(Run, ExpiredOrForgottenRegistrationRegistersAgainAtOnce) {
  // Both an expired key and an invalid session, wrapped with %w, make Run register again without
  // the retry wait; with the 1h delay a wait would stall the test.
  for (Error end : {Errorf("stream: %w", errKeyExpired), Errorf("heartbeat: %w", errSessionInvalid)}) {
    LogCapture logs;
    ScriptedSessions script;
    State seen_between;
    script.Add(Ends(end));
    // The first step of the next session sees what Run set before it.
    script.Add([&](Daemon&, const Context&) -> Status { return Fail(Error("stop")); });
    auto hooks = script.Hooks(1h);
    auto inner = hooks.runSession;
    // Reads ControlState when the second call begins, after Run has handled the first session's
    // end and before the next session changes it.
    hooks.runSession = [&, inner](Daemon& d, const Context& ctx) {
      if (script.calls() == 1) seen_between = d.ControlState();
      return inner(d, ctx);
    };
    auto r = Start(hooks);
    Status got = r.result.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stop");
    EXPECT_EQ(script.started(), 2) << end.message();
    EXPECT_EQ(seen_between, (State{"key expired", "registering again with the stored auth key"}));
    EXPECT_TRUE(logs.Has("[daemon] the control plane says this node's registration has expired; registering "
                         "again with the stored auth key"));
  }
}

TEST(Run, SideTaskErrorWinsOverTheSessionResult) {
  ScriptedSessions script;
  script.Add([](Daemon& d, const Context& ctx) -> Status {
    d.endSession(errKeyExpired);
    d.endSession(Error("later error is dropped"));
    ctx.Wait();
    return Fail(Error("stream closed"));
  });
  script.Add(Ends(Error("stop")));
  auto r = Start(script.Hooks());
  EXPECT_EQ(r.result.get().error().message(), "stop");
  EXPECT_EQ(script.started(), 2);
}

// A registration refused with PermissionDenied waits retryDelay, logs the delay, then starts a
// fresh session.
TEST(Run, RefusedRegistrationWaitsAndRetries) {
  LogCapture logs;
  ScriptedSessions script;
  Error refused = classifyRegisterError(StatusError(StatusCode::PermissionDenied, "auth key used up"), "");
  script.Add(Ends(refused));
  script.Add(Ends(Error("stop")));
  auto r = Start(script.Hooks(20ms));
  EXPECT_EQ(r.result.get().error().message(), "stop");
  EXPECT_EQ(script.started(), 2);
  EXPECT_TRUE(logs.Has("[daemon] registration refused: " + refused.message() + " (retrying in about 20ms)"));
}

// During the 1h wait the state is "error" with the refusal's message, and cancelling cuts the wait
// short: Run returns success well under 2s.
TEST(Run, WhileWaitingToRetryTheStateShowsTheRefusalAndCancelReturnsAtOnce) {
  ScriptedSessions script;
  Error refused = classifyRegisterError(StatusError(StatusCode::Unauthenticated, "node key expired"), "");
  script.Add(Ends(refused));
  auto r = Start(script.Hooks(1h));
  ASSERT_TRUE(Eventually([&] { return r.d->ControlState().first == "error"; }));
  EXPECT_EQ(r.d->ControlState(), (State{"error", refused.message()}));
  auto t0 = std::chrono::steady_clock::now();
  r.cancel();
  ASSERT_EQ(r.result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(r.result.get());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  EXPECT_EQ(script.started(), 1);
}

// Disconnect during the retry wait ends the wait but leaves the daemon paused. Run keeps going,
// and only Connect starts the second session.
TEST(Run, DisconnectDuringRetryWaitStaysPaused) {
  ScriptedSessions script;
  script.Add(Ends(registrationRefused(Error("refused"))));
  auto r = Start(script.Hooks(200ms));
  ASSERT_TRUE(Eventually([&] { return r.d->ControlState().first == "error"; }));
  r.d->Disconnect();
  // The wait ends, the next session finds the daemon paused and starts nothing.
  ASSERT_TRUE(Eventually([&] { return script.calls() == 2; }));
  ASSERT_TRUE(Eventually([&] { return r.d->ControlState() == State{"disconnected", ""}; }));
  // The pause gives time for a session started in error to show up in the count.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(script.started(), 1);
  EXPECT_EQ(r.result.wait_for(0s), std::future_status::timeout);

  r.d->Connect();
  ASSERT_TRUE(Eventually([&] { return script.started() == 2; }));
  r.cancel();
  EXPECT_TRUE(r.result.get());
}

// Disconnect cancels the running session, which has no step, and holds Run until Connect starts a
// new one.
TEST(Run, DisconnectPausesAndConnectResumes) {
  ScriptedSessions script;
  auto r = Start(script.Hooks());
  ASSERT_TRUE(Eventually([&] { return script.started() == 1; }));
  EXPECT_EQ(r.d->ControlState(), (State{"connecting", ""}));
  r.d->Disconnect();
  ASSERT_TRUE(Eventually([&] { return r.d->ControlState() == State{"disconnected", ""}; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(script.started(), 1);
  r.d->Connect();
  ASSERT_TRUE(Eventually([&] { return script.started() == 2; }));
  r.cancel();
  EXPECT_TRUE(r.result.get());
  EXPECT_EQ(script.started(), 2);
}

// After the resumed session ends without error the state reads disconnected and no third session
// starts, so the second Connect left no further resume pending.
TEST(Run, SecondConnectLeavesNoSignalBehind) {
  ScriptedSessions script;
  // The gate is already ready, so the first session ends right after it is cancelled.
  script.Add(UntilCancelledThen(std::shared_future<void>(std::async([] {}).share())));
  script.Add(Ends(Error()));  // the resumed session ends at once, without error
  auto r = Start(script.Hooks());
  ASSERT_TRUE(Eventually([&] { return script.started() == 1; }));
  r.d->Disconnect();
  ASSERT_TRUE(Eventually([&] { return r.d->ControlState() == State{"disconnected", ""}; }));
  r.d->Connect();
  r.d->Connect();
  ASSERT_TRUE(Eventually([&] { return script.started() == 2; }));
  ASSERT_TRUE(Eventually([&] { return r.d->ControlState() == State{"disconnected", ""}; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(script.started(), 2);
  r.cancel();
  EXPECT_TRUE(r.result.get());
}

// A Connect that comes before the cancelled session has finished still counts: once the gate opens
// the session ends and a second one starts, rather than Run staying paused.
TEST(Run, DisconnectThenConnectBeforeTheSessionEndedStillResumes) {
  ScriptedSessions script;
  std::promise<void> gate;
  script.Add(UntilCancelledThen(gate.get_future().share()));
  auto r = Start(script.Hooks());
  ASSERT_TRUE(Eventually([&] { return script.started() == 1; }));
  r.d->Disconnect();
  r.d->Connect();
  gate.set_value();
  ASSERT_TRUE(Eventually([&] { return script.started() == 2; }));
  r.cancel();
  EXPECT_TRUE(r.result.get());
}

// Shutdown ends the current session and makes Run return success without its context being
// cancelled.
TEST(Run, ShutdownEndsSessionAndRun) {
  ScriptedSessions script;
  auto r = Start(script.Hooks());
  ASSERT_TRUE(Eventually([&] { return script.started() == 1; }));
  r.d->Shutdown();
  ASSERT_EQ(r.result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(r.result.get());
  // Nothing left to cancel once Run is over.
  r.d->Shutdown();
  r.d->Disconnect();
}

// A local API socket that cannot be created is logged as a warning, and sessions still run.
TEST(Run, WithoutALocalAPIItLogsAndGoesOn) {
  LogCapture logs;
  ScriptedSessions script;
  script.Add(Ends(Error("stop")));
  DaemonConfig cfg = ValidConfig();
  cfg.SocketPath = "/dev/null/api.sock";  // under a file: no socket can be made there
  auto r = Start(script.Hooks(), cfg);
  EXPECT_EQ(r.result.get().error().message(), "stop");
  EXPECT_EQ(script.started(), 1);
  EXPECT_TRUE(logs.Has("[daemon] Warning: local API failed: "));
}

}  // namespace
}  // namespace tavrin::client
