#include <thread>

#include "base/delay.h"
#include "base/log.h"
#include "base/thread_name.h"
#include "client/daemon.h"

namespace tavrin::client {

Status Daemon::Run(const Context& parent) {
  // What a crashed run left on the host would break the network, and would be taken for the
  // host's own settings by the session about to start.
  plat->UndoLeftovers();
  auto [ctx, run_cancel] = WithCancel(parent);
  {
    MutexLock lock(mu);
    cancel = run_cancel;
    paused = false;
  }

  std::function<void()> close_api;
  if (!cfg.SocketPath.empty()) {
    auto api = startLocalAPI(ctx);
    if (api) {
      close_api = std::move(*api);
    } else {
      log::Printf("[daemon] Warning: local API failed: %v", api.error());
    }
  }
  std::jthread updater;
  if (!cfg.UpdateURL.empty()) {
    updater = std::jthread([this, ctx] {
      NameThisThread("update-check");
      updateCheckerLoop(ctx);
    });
  }

  // Whatever the way out: close the local API, stop the background tasks, forget the cancel.
  struct Cleanup {
    Daemon* d;
    CancelFunc run_cancel;
    std::function<void()>& close_api;
    std::jthread& updater;
    ~Cleanup() {
      if (close_api) close_api();
      run_cancel();
      if (updater.joinable()) updater.join();
      MutexLock lock(d->mu);
      d->cancel = CancelFunc();
    }
  } cleanup{this, run_cancel, close_api, updater};

  for (;;) {
    Status result = hooks.runSession(*this, ctx);
    if (ctx.Done()) return {};
    Error err = ErrOf(result);
    switch (classifySessionEnd(err)) {
      case SessionEnd::None: {
        {
          // A refusal or expiry shown before the pause no longer describes the daemon.
          MutexLock lock(mu);
          connected = false;
          paused = true;
          controlState.clear();
          controlDetail.clear();
        }
        if (!resumeCh.Wait(ctx)) return {};
        MutexLock lock(mu);
        paused = false;
        resumeCh.Drain();  // a Connect between the wake-up and here offered once more
        break;
      }
      case SessionEnd::ReRegister:
        log::Printf(
            "[daemon] the control plane says this node's registration has expired; registering again with the "
            "stored auth key");
        setControlState("key expired", "registering again with the stored auth key");
        break;
      case SessionEnd::RetryLater: {
        Error refused = findRegistrationRefused(err);
        if (refused) {
          log::Printf("[daemon] registration refused: %v (retrying in about %s)", err, hooks.retryDelay);
        } else {
          log::Printf("[daemon] %v (retrying in about %s)", err, hooks.retryDelay);  // a failed device
        }
        setControlState("error", (refused ? refused : err).message());
        if (!sleepCtx(ctx, withJitter(hooks.retryDelay))) return {};
        break;
      }
      case SessionEnd::Fatal:
        return Fail(err);
    }
  }
}

}  // namespace tavrin::client
