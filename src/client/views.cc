// Read-only views of the daemon's state: the lock covers only the copies; calls into the
// session's parts happen after it is released.
#include "client/daemon.h"

namespace tavrin::client {

Daemon::NodeStatus Daemon::ConnectionStatus() const {
  std::shared_lock lock(mu);
  return {connected, nodeIP, peerList.size()};
}

std::string Daemon::InterfaceName() const {
  std::shared_ptr<WireGuardEngine> eng;
  {
    std::shared_lock lock(mu);
    eng = engine;
  }
  return eng ? eng->Name() : cfg.InterfaceName;
}

std::string Daemon::ControlTrust() const {
  std::shared_lock lock(mu);
  return controlTrust;
}

bool Daemon::RelayRestrictedByPolicy() const {
  std::shared_lock lock(mu);
  return relayRestrictedByPolicy;
}

}  // namespace tavrin::client
