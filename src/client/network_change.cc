// What a session redoes when the host's network changes under it: a laptop moving to another
// network or waking from sleep otherwise keeps dead paths and a dead control connection for
// minutes.

#include "base/log.h"
#include "base/mutex.h"
#include "client/daemon.h"

namespace tavrin::client {

namespace {

// The socket layer learns its public endpoints again after a change; its STUN answers come
// back within this, and a second report carries them.
constexpr auto kEndpointSettle = std::chrono::seconds(2);

}  // namespace

void Daemon::networkWatchLoop(const Context& ctx, control::ControlServiceClient& stub) {
  std::string own;
  {
    ReaderMutexLock lock(mu);
    own = engine ? engine->Name() : cfg.InterfaceName;
  }
  auto watched = plat->WatchNetwork(ctx, own, [&](const std::string& what) { networkChanged(ctx, stub, what); });
  if (!watched && !ctx.Done()) log::Printf("[daemon] network changes are not watched: %v", watched.error());
}

void Daemon::networkChanged(const Context& ctx, control::ControlServiceClient& stub, const std::string& what) {
  std::shared_ptr<SocketLayer> socket;
  std::shared_ptr<RelayClient> relay;
  {
    MutexLock lock(mu);
    socket = sock;
    relay = derp;
    // Whatever was reported last may be the address that just went away.
    lastReported.clear();
    ++counts.networkChanges;
  }
  log::Printf("[daemon] network changed: %s; redoing: %sendpoint report, control connection", what,
              std::string(socket ? "socket paths, " : "") + (relay ? "relay connection, " : ""));
  if (socket) socket->NetworkChanged();
  if (relay) relay->NetworkChanged();
  // The map stream and later calls would otherwise stay on a connection from the old address.
  stub.Reconnect("network changed");
  reportEndpoints(ctx, stub);
  if (!ctx.WaitFor(kEndpointSettle)) reportEndpoints(ctx, stub);
}

}  // namespace tavrin::client
