// The daemon behind the local API: its views for "/status", "/peers", "/routes", "/wg", "/ping" and
// "/metrics", its connect, disconnect and shutdown operations, and the server's task for the length of Run.
#include <thread>

#include "base/log.h"
#include "base/thread_name.h"
#include "client/daemon.h"
#include "localapi/server.h"

namespace tavrin::client {
namespace {

// Adapts the Daemon to the local API's Backend. Each view calls the daemon's accessors and copies
// or converts what they return, and the operations pass straight through. It holds a reference, so
// the daemon must outlive it.
class daemonBackend : public localapi::Backend {
 public:
  explicit daemonBackend(Daemon& d) : d_(d) {}

  // Each view takes the daemon's lock by itself; the object is not one snapshot.
  localapi::StatusView Status() override {
    localapi::StatusView v;
    auto node = d_.ConnectionStatus();
    v.connected = node.connected;
    v.ip = node.ip;
    v.peerCount = static_cast<int64_t>(node.peerCount);
    // The update fields come from one LatestUpdate copy, so the version and the URL match each
    // other.
    UpdateInfo update = d_.LatestUpdate();
    v.updateAvailable = update.available;
    v.updateVersion = update.version;
    v.updateURL = update.download_url;
    std::tie(v.state, v.stateDetail) = d_.ControlState();
    v.interface = d_.InterfaceName();
    v.publicEndpoint = d_.PublicEndpoint();
    v.relayConnected = d_.RelayConnected();
    v.relayRestricted = d_.RelayRestrictedByPolicy();
    v.control = d_.ControlTrust();
    v.server = d_.Config().ServerAddr;
    v.relay = d_.Config().RelayAddr;
    v.hostname = d_.Config().Hostname;
    return v;
  }
  json::Value::Array Peers() override {
    json::Value::Array rows;
    for (const PeerInfo& p : d_.Peers()) rows.push_back(ToJSON(p));
    return rows;
  }
  json::Value::Array Routes() override {
    json::Value::Array rows;
    for (const RouteInfo& r : d_.Routes()) rows.push_back(ToJSON(r));
    return rows;
  }
  // Passes the daemon's result through unchanged, failure included.
  Result<std::vector<engine::PeerStatus>> WireGuard() override { return d_.PeerStatus(); }
  std::optional<std::string> ResolvePeer(const std::string& target) override { return d_.ResolvePeer(target); }
  localapi::MetricsView Metrics() override {
    localapi::MetricsView v;
    for (const PeerInfo& p : d_.Peers()) {
      // The path text names its kind first ("direct 192.0.2.1:41641"); an untracked peer has none.
      std::string kind = p.Path.substr(0, p.Path.find(' '));
      // A Path with no space gives its whole text as the kind; an empty Path gives "" and so
      // "none".
      v.peers.push_back({p.Name, p.IP, kind.empty() ? "none" : kind, p.RTTValue, p.LastHandshakeSec, p.TxBytes,
                         p.RxBytes});
    }
    v.relayConnected = d_.RelayConnected();
    v.controlState = d_.ControlState().first;
    v.controlConnected = d_.ConnectionStatus().connected;
    // Counters are read once, so all five values come from one call.
    const Daemon::Counts c = d_.Counters();
    v.controlReconnects = c.controlReconnects;
    v.networkChanges = c.networkChanges;
    v.dnsAnswered = c.dnsAnswered;
    v.dnsForwarded = c.dnsForwarded;
    v.filterDropped = c.filterDropped;
    return v;
  }
  void Connect() override { d_.Connect(); }
  void Disconnect() override { d_.Disconnect(); }
  void Shutdown() override { d_.Shutdown(); }

 private:
  Daemon& d_;
};

}  // namespace

Result<std::function<void()>> Daemon::startLocalAPI(const Context&) {
  // Shared with the stop closure below, so the backend outlives the server that refers to it.
  auto backend = std::make_shared<daemonBackend>(*this);
  auto api = localapi::NewLocalAPI(*backend, cfg.SocketPath);
  if (!api) return Fail(api.error());
  std::shared_ptr<localapi::LocalAPI> server = std::move(*api);
  // Serve blocks on its own thread; ErrServerClosed is how it ends after Close, so it is not
  // logged.
  auto serving = std::make_shared<std::jthread>([server] {
    NameThisThread("local-api");
    auto ended = server->Serve();
    if (!ended && !Is(ended.error(), localapi::ErrServerClosed)) log::Printf("[local-api] stopped: %v", ended.error());
  });
  // The stop function: Close first makes Serve return, then join waits for the thread; the
  // captures keep the server, the thread and the backend alive until then.
  return [server, serving, backend] {
    auto closed = server->Close();
    if (!closed && !Is(closed.error(), localapi::ErrServerClosed)) {
      log::Printf("[local-api] close failed: %v", closed.error());
    }
    serving->join();
  };
}

}  // namespace tavrin::client
