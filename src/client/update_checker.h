// The daily check for a newer client release. It never downloads anything; it keeps what
// the release-metadata document says for the status view.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/context.h"
#include "client/update_client.h"

namespace tavrin::client {

struct UpdateInfo {
  bool available = false;
  std::string version;       // latest_version as received, when newer
  std::string download_url;  // its https download URL, when newer and given
};

// One check of the document at url against the running version; nullopt when anything
// failed, so the previous result stands.
std::optional<UpdateInfo> checkUpdate(const Context& ctx, const std::string& url, const std::string& current,
                                      const UpdateClientOptions& opts = {});

// Checks at once, then every 24 hours until ctx is cancelled, handing every successful
// result to store (the daemon writes it to its three update fields under its lock).
void updateCheckerLoop(const Context& ctx, const std::string& url, const std::string& current,
                       const std::function<void(const UpdateInfo&)>& store, const UpdateClientOptions& opts = {});

}  // namespace tavrin::client
