/*
 * Builds a validated Daemon and implements its pause, resume, shutdown and session framing; state
 * is touched under mu, and cancel functions are called after the lock is released. NewDaemon fills
 * defaults, normalizes the update URL and refuses route options the host platform cannot honour. A
 * session runner calls beginSession, does its work and ends with finishSession, which prefers an
 * error recorded by endSession over its own result.
 */
#include "client/daemon.h"


#include "base/format.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "client/host_journal_store.h"
#include "client/settings.h"
#include "routes/routes.h"

namespace tavrin::client {

Result<std::unique_ptr<Daemon>> NewDaemon(DaemonConfig cfg, DaemonHooks hooks) {
  // The port is validated before 0 becomes 41641. MTU 0 becomes 1420 before ValidateMTU, so the
  // default MTU also passes the range check.
  if (auto ok = ValidateListenPort(cfg.ListenPort); !ok) return Fail(ok.error());
  if (cfg.ListenPort == 0) cfg.ListenPort = kDefaultListenPort;
  if (cfg.MTU == 0) cfg.MTU = kDefaultMTU;
  if (auto ok = ValidateMTU(cfg.MTU); !ok) return Fail(ok.error());
  auto update_url = NormalizeUpdateURL(cfg.UpdateURL);
  if (!update_url) return Fail(update_url.error());
  cfg.UpdateURL = *update_url;
  cfg.Version = std::string(TrimSpace(cfg.Version));
  if (cfg.ServerAddr.empty()) return Fail(std::string("server address is required"));

  auto advertised = routes::Validate(cfg.AdvertiseRoutes);
  if (!advertised) return Fail(Errorf("--advertise-routes: %w", advertised.error()));
  if (!hooks.newPlatform) hooks.newPlatform = [] { return platform::New(StateDirJournal()); };
  // Asked before the checks below so that the refusals come from what this host can do.
  std::unique_ptr<platform::Platform> plat = hooks.newPlatform();
  if (!plat->SupportsSubnetRouting()) {
    if (!advertised->empty()) {
      return Fail(Errorf("--advertise-routes: %w (only Linux can act as a subnet router)", platform::ErrNotSupported));
    }
    if (cfg.AcceptRoutes) return Fail(Errorf("--accept-routes: %w", platform::ErrNotSupported));
  }
  if (!hooks.runSession) hooks.runSession = [](Daemon& d, const Context& ctx) { return d.runSession(ctx); };
  return std::unique_ptr<Daemon>(new Daemon(std::move(cfg), std::move(hooks), std::move(plat), std::move(*advertised)));
}

Daemon::Daemon(DaemonConfig config, DaemonHooks daemon_hooks, std::unique_ptr<platform::Platform> platform,
               std::vector<netip::Prefix> advertised_routes)
    : cfg(std::move(config)),
      hooks(std::move(daemon_hooks)),
      plat(std::move(platform)),
      advertised(std::move(advertised_routes)) {}

Daemon::~Daemon() = default;

void Daemon::Connect() {
  // Offered under the lock, so Run, which takes the signal and unpauses under it too, never
  // sees a second Connect's signal left over for a later pause.
  MutexLock lock(mu);
  // Only a paused daemon gets a resume signal, so repeated Connects while running offer nothing.
  if (paused) resumeCh.Offer();
  paused = false;
}

void Daemon::Disconnect() {
  CancelFunc session;
  {
    MutexLock lock(mu);
    paused = true;
    session = sessionCancel;
    // A stale signal must not end the pause at once.
    resumeCh.Drain();
  }
  // The copied cancel function ends the session without mu held.
  if (session) session();
}

void Daemon::Shutdown() {
  CancelFunc session, run;
  {
    ReaderMutexLock lock(mu);
    session = sessionCancel;
    run = cancel;
  }
  if (session) session();
  if (run) run();
}

std::pair<std::string, std::string> Daemon::ControlState() const {
  ReaderMutexLock lock(mu);
  // An explicit state wins. After beginSession it reads "connecting" until the session changes it,
  // and once finishSession clears it the flags decide.
  if (!controlState.empty()) return {controlState, controlDetail};
  if (connected) return {"connected", ""};
  if (paused) return {"disconnected", ""};
  return {"connecting", ""};
}

void Daemon::setControlState(std::string state, std::string detail) {
  MutexLock lock(mu);
  controlState = std::move(state);
  controlDetail = std::move(detail);
}

void Daemon::endSession(Error err) {
  CancelFunc session;
  {
    MutexLock lock(mu);
    // Only the first error of a session is kept; later calls just cancel again.
    if (!sessionErr) sessionErr = std::move(err);
    session = sessionCancel;
  }
  if (session) session();
}

std::optional<Context> Daemon::beginSession(const Context& ctx) {
  auto [session_ctx, session_cancel] = WithCancel(ctx);
  {
    MutexLock lock(mu);
    if (!paused) {
      // Every begun session after the first counts as a reconnect, including those after a pause.
      if (sessionBegun) ++counts.controlReconnects;
      sessionBegun = true;
      sessionCancel = session_cancel;
      connected = false;
      relayRestrictedByPolicy = false;
      peerList.clear();
      lastReported.clear();
      sessionErr = Error();
      controlState = "connecting";
      controlDetail.clear();
      return session_ctx;
    }
  }
  // When paused, the derived context is cancelled at once and the runner gets nullopt.
  session_cancel();
  return std::nullopt;
}

Status Daemon::finishSession(Status result) {
  Error recorded;
  CancelFunc session;
  {
    MutexLock lock(mu);
    recorded = sessionErr;
    session = sessionCancel;
    connected = false;
    sessionCancel = CancelFunc();
    controlState.clear();
    controlDetail.clear();
  }
  // Cancelling here ends the session's side tasks even when the runner returned on its own.
  if (session) session();
  if (recorded) return Fail(recorded);
  return result;
}

}  // namespace tavrin::client
