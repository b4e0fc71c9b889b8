
/*
 * Connects the update checker to the daemon: each result is stored under mu, and LatestUpdate
 * returns a consistent copy of all three fields.
 */
#include "base/mutex.h"
#include "client/daemon.h"
#include "client/update_checker.h"

namespace tavrin::client {

void Daemon::updateCheckerLoop(const Context& ctx) {
  client::updateCheckerLoop(ctx, cfg.UpdateURL, cfg.Version, [this](const UpdateInfo& u) {
    MutexLock lock(mu);
    updateAvailable = u.available;
    updateVersion = u.version;
    updateDownloadURL = u.download_url;
  });
}

UpdateInfo Daemon::LatestUpdate() const {
  ReaderMutexLock lock(mu);
  return UpdateInfo{updateAvailable, updateVersion, updateDownloadURL};
}

}  // namespace tavrin::client
