// The mesh's relay server: nodes that cannot reach each other directly send their packets to it
// over one TCP connection each. A node is admitted when its membership token, issued by this
// control plane for its node key, is authentic and unexpired, it proves it holds the node key's
// private key, and the control plane lets it use the relay (approved, key unexpired, session
// not revoked, relay access not withheld); packets are then forwarded by the destination's key
// hash, relabelled with the sender's. Refused nodes see their connection close, and so does a
// connected node once the control plane withdraws any of that.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "metrics.h"
#include "store.h"

namespace tavrin::devcontrol {

class RelayServer {
 public:
  struct Options {
    std::string relay_secret;  // the key of the membership tokens' MAC
    const Store* store = nullptr;  // the mesh whose decisions admission follows; required
    Metrics* metrics = nullptr;    // where connections and bytes are counted, if anywhere
  };
  // listen is host:port; port 0 picks a free one.
  static Result<std::unique_ptr<RelayServer>> Start(const std::string& listen, Options options);
  virtual ~RelayServer() = default;
  // The bound address, host:port.
  virtual std::string address() const = 0;
};

}  // namespace tavrin::devcontrol
