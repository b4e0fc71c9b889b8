// The long-lived object behind `tavrin up`: it holds the validated configuration, runs control
// sessions one after another and keeps the user-visible control state.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "client/daemon_config.h"
#include "client/map_diff.h"
#include "client/update_checker.h"
#include "client/peer_info.h"
#include "client/resume_queue.h"
#include "client/route_report.h"
#include "client/route_table.h"
#include "client/routes_plan.h"
#include "client/session_end.h"
#include "client/session_parts.h"
#include "control/client.h"
#include "platform/platform.h"


namespace tavrin::client {

class Daemon;
// A MagicDNS resolver serving on its own task (magicdns_glue.cc).
struct runningDNS;
// Its queries answered and forwarded so far.
std::pair<uint64_t, uint64_t> dnsQueryCounts(const runningDNS& resolver);

// What NewDaemon plugs in by default, replaceable by tests of the run loop.
struct DaemonHooks {
  // One control session on ctx; default Daemon::runSession.
  std::function<Status(Daemon&, const Context&)> runSession;
  // The host platform; default platform::New, journaling in the state directory.
  std::function<std::unique_ptr<platform::Platform>()> newPlatform;
  // Base of the jittered wait after a refused registration.
  std::chrono::nanoseconds retryDelay = std::chrono::seconds(30);
  // What a session builds its engine, socket layer and relay client with.
  SessionParts parts = DefaultSessionParts();
};

// Validates cfg (MTU, update URL, server address, routes) and applies the defaults.
Result<std::unique_ptr<Daemon>> NewDaemon(DaemonConfig cfg, DaemonHooks hooks = {});

class Daemon {
 public:
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  ~Daemon();

  // Runs sessions until ctx is cancelled (no error) or a session fails for good (its error).
  Status Run(const Context& ctx);
  // Leaves the paused state and wakes a paused Run.
  void Connect();
  // Enters the paused state and ends the current session.
  void Disconnect();
  // Ends the current session and Run.
  void Shutdown();
  // (state, detail): the explicit state, else derived from connected / paused.
  std::pair<std::string, std::string> ControlState() const;
  // The update checker's latest result: whether a newer release exists, its version and URL.
  UpdateInfo LatestUpdate() const;
  void setControlState(std::string state, std::string detail);

  // Views for the local API (views.cc); each copies under the reader lock.
  struct NodeStatus {
    bool connected = false;
    std::string ip;  // the last registered mesh address of this run
    size_t peerCount = 0;
  };
  NodeStatus ConnectionStatus() const;
  // The running engine's interface name, else the configured one.
  std::string InterfaceName() const;
  std::string ControlTrust() const;
  // The public address and port the socket layer learned by STUN; empty when unknown.
  std::string PublicEndpoint() const;
  // The session's relay client exists and is connected.
  bool RelayConnected() const;
  bool RelayRestrictedByPolicy() const;
  // Copies of the peer rows with the socket layer's path and the engine's counters merged in.
  std::vector<PeerInfo> Peers() const;
  // The engine's per-peer counters; an error without a session.
  Result<std::vector<engine::PeerStatus>> PeerStatus() const;
  // Every route the node knows, the mesh range first.
  std::vector<RouteInfo> Routes() const;
  // What the metrics count; each only grows while the daemon lives, across sessions.
  struct Counts {
    uint64_t controlReconnects = 0;  // fresh control connections after the first
    uint64_t networkChanges = 0;
    uint64_t dnsAnswered = 0;   // MagicDNS queries answered from the network map
    uint64_t dnsForwarded = 0;  // and handed to the upstreams
    uint64_t filterDropped = 0;
  };
  Counts Counters() const;
  // The first peer row named or addressed target gives its address; else target itself when
  // it is an address inside the mesh range; else nullopt.
  std::optional<std::string> ResolvePeer(const std::string& target) const;
  // Records err as the session's error unless one is recorded, then ends the session.
  void endSession(Error err);

  const DaemonConfig& Config() const { return cfg; }
  // The validated advertised routes, sorted.
  const std::vector<netip::Prefix>& Advertised() const { return advertised; }

  // The framing every session runner shares. beginSession derives the session context from
  // ctx and makes it current; nullopt when the daemon is paused (nothing may start then).
  std::optional<Context> beginSession(const Context& ctx);
  // Ends the session: cancels its context, clears connected, the session's cancel function
  // and the explicit control state; the error a side task recorded wins over result.
  Status finishSession(Status result);

  // One control session (the control plane registration and everything living as long).
  Status runSession(const Context& ctx);

  // The session's steps and loops (session.cc, netmap.cc, session_loops.cc, magicdns_glue.cc).
  // Call options carrying the session token as a bearer token (none without a token).
  control::CallOptions authed() const;
  Status streamLoop(const Context& ctx, control::ControlServiceClient& stub);
  Error followNetmap(const Context& ctx, control::ControlServiceClient& stub);
  Status awaitApproval(const Context& ctx, control::ControlServiceClient& stub);
  void applyNetmap(const v1::NetmapResponse& map);
  void heartbeatLoop(const Context& ctx, control::ControlServiceClient& stub);
  void applyHeartbeat(const v1::HeartbeatResponse& reply);
  void reportEndpoints(const Context& ctx, control::ControlServiceClient& stub);
  void reportEndpointsOnce(const Context& ctx, control::ControlServiceClient& stub);
  void endpointRefreshLoop(const Context& ctx, control::ControlServiceClient& stub);
  // Follows the host's network until ctx ends, calling networkChanged once per change.
  void networkWatchLoop(const Context& ctx, control::ControlServiceClient& stub);
  void networkChanged(const Context& ctx, control::ControlServiceClient& stub, const std::string& what);
  // Creates the relay client and hands it to the socket layer; the session runs it.
  Status startRelay(const std::string& nodeKey, const std::string& relayToken, const PrivateKey& privateKey);
  Status configureInterface(const std::string& meshIP);
  void cleanupSession(const CancelFunc& cancel);
  Status startDNS(const std::string& meshIP);
  void stopDNS();
  // MagicDNS's names from the map: only its changes unless whole (or the resolver cannot take
  // them alone).
  void updateDNS(const std::shared_ptr<runningDNS>& running, const std::string& meshIP, const MapChanges& changes,
                 bool whole);
  // What one new or changed peer of a map becomes (MapDiff::Derive).
  MapPeer derivePeer(const v1::Node& p, const std::vector<std::string>& routesFor, const std::string& source) const;

 private:
  friend Result<std::unique_ptr<Daemon>> NewDaemon(DaemonConfig, DaemonHooks);
  // Unit tests of the session steps reach the session's fields through it.
  friend struct SessionTestAccess;
  Daemon(DaemonConfig config, DaemonHooks hooks, std::unique_ptr<platform::Platform> platform,
         std::vector<netip::Prefix> advertised_routes);

  // Serves the local API on cfg.SocketPath; the result closes it.
  Result<std::function<void()>> startLocalAPI(const Context& ctx);
  // Checks for a newer release now and then daily until ctx is cancelled.
  void updateCheckerLoop(const Context& ctx);

  // Fixed at creation.
  const DaemonConfig cfg;
  const DaemonHooks hooks;
  const std::unique_ptr<platform::Platform> plat;
  const std::vector<netip::Prefix> advertised;
  ResumeQueue resumeCh;
  routeTable routes{*plat};

  // Held only to copy or assign.
  mutable SharedMutex mu;
  CancelFunc cancel GUARDED_BY(mu);         // Run's context, while Run runs
  CancelFunc sessionCancel GUARDED_BY(mu);  // the current session's context
  bool connected GUARDED_BY(mu) = false;
  bool paused GUARDED_BY(mu) = false;
  std::string controlState GUARDED_BY(mu);
  std::string controlDetail GUARDED_BY(mu);
  Error sessionErr GUARDED_BY(mu);
  // The current session's parts and what it learned from the control plane.
  std::shared_ptr<WireGuardEngine> engine GUARDED_BY(mu);
  std::shared_ptr<SocketLayer> sock GUARDED_BY(mu);
  std::shared_ptr<RelayClient> derp GUARDED_BY(mu);
  std::shared_ptr<control::ControlServiceClient> client GUARDED_BY(mu);
  std::string sessionToken GUARDED_BY(mu);
  bool relayRestrictedByPolicy GUARDED_BY(mu) = false;
  // The usable peers of the last map applied, shared with the map's difference so that a map
  // does not copy every row, and when it was applied (every row's LastSeen).
  std::vector<MapPeerPtr> peerList GUARDED_BY(mu);
  std::string peerListSeen GUARDED_BY(mu);
  std::vector<PeerInfo> peerRowsLocked() const REQUIRES_SHARED(mu);
  std::vector<std::string> lastReported GUARDED_BY(mu);
  // One endpoint report in flight at a time; a caller arriving meanwhile leaves it to that
  // report's sender to gather and send again.
  bool reportingEndpoints GUARDED_BY(mu) = false;
  bool endpointsStale GUARDED_BY(mu) = false;
  std::vector<std::string> selfAdvertised GUARDED_BY(mu);
  std::vector<std::string> selfApproved GUARDED_BY(mu);
  std::vector<acceptedRoute> accepted GUARDED_BY(mu);
  std::vector<offeredRoute> offered GUARDED_BY(mu);
  std::string routerIface GUARDED_BY(mu);
  // The mesh range's route was added through it by this session.
  std::string meshRouteIface GUARDED_BY(mu);
  std::string controlTrust GUARDED_BY(mu);
  // The counts of the ended sessions' parts, and the daemon's own.
  Counts counts GUARDED_BY(mu);
  bool sessionBegun GUARDED_BY(mu) = false;
  // Outlive the session: the status view keeps showing them.
  std::string nodeID GUARDED_BY(mu);
  std::string nodeKey GUARDED_BY(mu);
  std::string nodeIP GUARDED_BY(mu);
  // MagicDNS while it runs, and the system resolver rule pointing at it.
  std::shared_ptr<runningDNS> dns GUARDED_BY(mu);
  bool dnsConfigured GUARDED_BY(mu) = false;
  std::string dnsIface GUARDED_BY(mu);
  std::string dnsDomain GUARDED_BY(mu);
  // What the update checker last learned.
  bool updateAvailable GUARDED_BY(mu) = false;
  std::string updateVersion GUARDED_BY(mu);
  std::string updateDownloadURL GUARDED_BY(mu);

  // The network map as the session's layers last took it: a map is handed down as its
  // difference from that one while the same layers hold it.
  struct appliedMap {
    MapDiff diff;
    std::weak_ptr<WireGuardEngine> engine;
    std::weak_ptr<SocketLayer> sock;
    std::weak_ptr<runningDNS> dns;
    std::vector<netip::Prefix> tunnel;
    std::string meshIP;
  };
  // Held for a whole map: maps are applied one at a time.
  Mutex applyMu;
  appliedMap lastMap GUARDED_BY(applyMu);
};

}  // namespace tavrin::client
