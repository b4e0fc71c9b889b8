// One control session: built in a fixed order, followed until it ends, and taken down in a
// fixed order whatever the way out.
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "base/timefmt.h"
#include "client/daemon.h"
#include "client/progress.h"
#include "client/state.h"
#include "control/grpc_log.h"
#include "crypto/keys.h"
#include "tlsid/explain.h"
#include "tlsid/session_trust.h"

namespace tavrin::client {

namespace {

// The mesh address as every later step expects it: an IPv4-mapped IPv6 form unmapped, text
// that does not parse left as it came (configureInterface refuses it).
std::string meshAddressText(const std::string& text) {
  auto addr = netip::Addr::Parse(text);
  if (!addr) return text;
  return addr->Unmap().String();
}

// Runs fn when the scope ends.
template <typename F>
struct atExit {
  F fn;
  // With armed false the destructor does nothing, as for DNS that never started.
  bool armed = true;
  ~atExit() {
    if (armed) fn();
  }
};
// These guides let atExit{lambda} and atExit{lambda, flag} be written without naming the lambda
// type.
template <typename F>
atExit(F) -> atExit<F>;
template <typename F>
atExit(F, bool) -> atExit<F>;

// The session's background tasks: cancelled and joined before the session is taken down.
struct sessionTasks {
  CancelFunc cancel;
  std::vector<std::jthread> threads;
  ~sessionTasks() {
    // The session's cancel runs before any join, so that threads following the session context can
    // see it end.
    cancel();
    for (auto& t : threads) t.join();
  }
};

}  // namespace

control::CallOptions Daemon::authed() const {
  std::string token;
  {
    // The token is copied under a reader lock, so the call built from it holds no daemon lock.
    ReaderMutexLock lock(mu);
    token = sessionToken;
  }
  return control::WithBearer(token);
}

Status Daemon::runSession(const Context& parent) {
  auto started = beginSession(parent);
  // When beginSession gives no context, the session returns an empty status and nothing is built.
  if (!started) return {};
  const Context ctx = *started;
  CancelFunc cancel;
  {
    ReaderMutexLock lock(mu);
    cancel = sessionCancel;
  }
  // Locals are destroyed in reverse order of declaration. dnsStop runs first, then tasks cancels
  // and joins the threads, and cleanupSession runs last, after no background thread is still using
  // the parts.
  atExit cleanup{[this, cancel] { cleanupSession(cancel); }};
  sessionTasks tasks{cancel, {}};

  auto loaded = LoadState();
  if (!loaded) return Fail(Errorf("failed to load state: %w", loaded.error()));
  ClientState state = std::move(*loaded);
  if (auto ok = state.EnsureKeys(); !ok) return Fail(Errorf("failed to ensure keys: %w", ok.error()));
  auto privateKey = crypto::ParseBase64Key(state.MachineKey);
  if (!privateKey) return Fail(Errorf("invalid machine key: %w", privateKey.error()));
  {
    MutexLock lock(mu);
    // Published under mu so that other threads reading the daemon see this session's node key.
    nodeKey = state.NodeKey;
  }

  std::vector<std::string> stun;
  // Without a configured STUN server the socket gets an empty list.
  if (!cfg.STUNAddr.empty()) stun.push_back(cfg.STUNAddr);
  auto newSock = hooks.parts.newSocket(std::move(stun), *privateKey, state.NodeKey);
  if (!newSock) return Fail(Errorf("failed to open the UDP socket: %w", newSock.error()));
  std::shared_ptr<SocketLayer> socket = std::move(*newSock);
  {
    MutexLock lock(mu);
    // Each part is published as soon as it exists, so cleanupSession can close it even when a
    // later step fails.
    sock = socket;
  }

  // cleanupSession calls ForgetControlSocket for this name on every way out, including this
  // failure.
  if (auto ok = plat->RecordControlSocket(cfg.InterfaceName); !ok) {
    return Fail(Errorf("failed to init wgengine: %w", ok.error()));
  }
  auto newEngine = hooks.parts.newEngine(cfg.InterfaceName, static_cast<int>(cfg.MTU), *socket);
  if (!newEngine) return Fail(Errorf("failed to init wgengine: %w", newEngine.error()));
  std::shared_ptr<WireGuardEngine> eng = std::move(*newEngine);
  {
    MutexLock lock(mu);
    engine = eng;
  }
  // The key is stored in base64 and handed to the engine as hex.
  if (auto ok = eng->SetPrivateKey(HexEncode(*privateKey)); !ok) {
    return Fail(Errorf("failed to set private key: %w", ok.error()));
  }
  if (auto ok = eng->SetListenPort(static_cast<int>(cfg.ListenPort)); !ok) {
    return Fail(Errorf("failed to set listen port %d: %w", cfg.ListenPort, ok.error()));
  }

  progressText("tavrin - Connecting to server...\n");
  // Pins saved for this server in earlier sessions feed the trust choice. The description set here
  // may be replaced after registration by the result of recordPinMatch.
  auto creds = tlsid::serverCredentials(cfg.Trust, cfg.ServerAddr, state.PinsFor(cfg.ServerAddr));
  if (!creds) return Fail(creds.error());
  {
    MutexLock lock(mu);
    controlTrust = "tls, " + creds->description;
  }
  progressf("Control channel: TLS, %s\n", creds->description);

  control::RouteGrpcLog();
  // The channel connects lazily: an unreachable server shows in the registration call. The
  // client dials again when it moves to a fresh connection.
  auto stub = std::make_shared<control::ControlServiceClient>(
      [addr = cfg.ServerAddr, creds = creds->credentials, name = creds->tls_server_name] {
        // The dialer captures copies of the address, credentials and name, so it keeps working
        // after this function's locals are gone.
        return control::Dial(addr, creds, name);
      });
  {
    MutexLock lock(mu);
    // Published so cleanupSession can add up the client's reconnects and drop the last reference.
    client = stub;
  }

  v1::RegisterNodeRequest req;
  req.set_auth_key(cfg.AuthKey);
  req.set_node_key(state.NodeKey);
  req.set_hostname(cfg.Hostname);
  for (const auto& p : advertised) req.add_advertised_routes(p.String());
  control::PeerInfo peer;
  // The call fills peer, and recordPinMatch reads it below.
  auto reg = stub->RegisterNode(ctx, req, control::CallOptions{{}, &peer});
  if (!reg) {
    // A failure caused by cancellation is treated as shutdown and is returned as success, without
    // being classified.
    if (ctx.Done()) return {};
    return Fail(classifyRegisterError(reg.error(), tlsid::ExplainDialError(reg.error())));
  }
  if (reg->session_token().empty()) {
    return Fail(std::string(
        "the control plane did not issue a session token; it is older than this client and cannot authenticate node "
        "calls"));
  }
  // The token travels in every later call's metadata, where gRPC cannot carry every byte.
  if (auto ok = control::CheckMetadataValue(reg->session_token()); !ok) {
    return Fail(Errorf("the control plane issued a session token that cannot be sent back: %w", ok.error()));
  }
  const v1::Node& self = reg->node();
  {
    MutexLock lock(mu);
    sessionToken = reg->session_token();
    // Only the restricted-by-policy value sets the flag; every other value leaves it false.
    relayRestrictedByPolicy = reg->relay_access() == v1::RELAY_ACCESS_RESTRICTED_BY_POLICY;
    selfAdvertised.assign(self.advertised_routes().begin(), self.advertised_routes().end());
    selfApproved.assign(self.approved_routes().begin(), self.approved_routes().end());
  }

  // The relay starts only when an address is configured and the server issued a token; failing to
  // start it is logged and not fatal.
  if (!cfg.RelayAddr.empty() && !reg->relay_token().empty()) {
    if (auto ok = startRelay(state.NodeKey, reg->relay_token(), *privateKey); !ok) {
      log::Printf("[daemon] relay unavailable: %v (direct paths only)", ok.error());
    } else {
      std::shared_ptr<RelayClient> relay;
      {
        ReaderMutexLock lock(mu);
        relay = derp;
      }
      // The thread holds its own reference to the relay. Because tasks is destroyed before
      // cleanup, it is joined before the relay is closed.
      tasks.threads.emplace_back([relay, ctx] {
        NameThisThread("relay-connect");
        relay->Run(ctx);
      });
    }
  }

  tlsid::PinMatch match = tlsid::recordPinMatch(peer, creds->trust);
  if (!match.description.empty()) {
    MutexLock lock(mu);
    controlTrust = "tls, " + match.description;
  }
  // Pins matched on this connection go into state, which is saved below.
  if (!match.matched.empty()) state.RememberPins(cfg.ServerAddr, match.matched, match.pins);

  state.MeshIP = meshAddressText(self.ipv4_address());
  state.NodeID = self.id();
  state.ServerAddr = cfg.ServerAddr;
  state.Hostname = cfg.Hostname;
  state.LastConnected = FormatRFC3339(std::chrono::system_clock::now());
  // State is saved before the mesh IP check, so a registration that returns no address still keeps
  // the new pins and node ID.
  if (auto ok = state.Save(); !ok) log::Printf("Warning: failed to save state: %v", ok.error());
  if (state.MeshIP.empty()) return Fail(std::string("server registered the node without a mesh IP"));
  {
    MutexLock lock(mu);
    nodeIP = state.MeshIP;
    // When the server sends no node ID, the node key is used in its place.
    nodeID = state.NodeID.empty() ? state.NodeKey : state.NodeID;
  }
  progressf("Registered as %s with IP %s\n", state.Hostname, state.MeshIP);

  if (auto ok = configureInterface(state.MeshIP); !ok) {
    return Fail(Errorf("failed to configure interface: %w", ok.error()));
  }
  if (!advertised.empty()) {
    const std::string iface = eng->Name();
    // routerIface is set only after this succeeds, so cleanupSession disables forwarding only
    // where it was enabled.
    if (auto ok = plat->EnableSubnetRouter(iface, advertised, !cfg.NoSNAT); !ok) {
      return Fail(Errorf("cannot act as a subnet router: %w", ok.error()));
    }
    {
      MutexLock lock(mu);
      routerIface = iface;
    }
    std::vector<std::string> texts;
    for (const auto& p : advertised) texts.push_back(p.String());
    std::string joined;
    // Joined without a trailing separator: two prefixes give "a,b".
    for (size_t i = 0; i < texts.size(); ++i) joined += (i ? "," : "") + texts[i];
    progressf("Subnet router: forwarding for %s (snat=%t), waiting for approval\n", joined, !cfg.NoSNAT);
  }

  bool dnsStarted = true;
  if (auto ok = startDNS(state.MeshIP); !ok) {
    log::Printf("[daemon] MagicDNS unavailable: %v", ok.error());
    dnsStarted = false;
  }
  // dnsStop is disarmed when startDNS failed, which leaves the session running without DNS.
  atExit dnsStop{[this] { stopDNS(); }, dnsStarted};

  // A first report goes out here, before the refresh loop starts.
  reportEndpoints(ctx, *stub);
  {
    MutexLock lock(mu);
    connected = true;
    paused = false;
  }
  progressText("Connected to mesh. Press Ctrl+C to disconnect.\n");
  // A device that broke (now or before this point) ends the session; Run builds a new one.
  eng->OnFailure([this](const Error& err) { endSession(deviceFailed(err)); });

  // Each task captures the shared stub, which keeps the client alive for as long as the thread
  // runs.
  tasks.threads.emplace_back([this, ctx, stub] {
    NameThisThread("heartbeat");
    heartbeatLoop(ctx, *stub);
  });
  tasks.threads.emplace_back([this, ctx, stub] {
    NameThisThread("endpoint-report");
    endpointRefreshLoop(ctx, *stub);
  });
  tasks.threads.emplace_back([this, ctx, stub] {
    NameThisThread("net-watch");
    networkWatchLoop(ctx, *stub);
  });
  // The stream loop blocks for the rest of the session; teardown begins once it returns.
  Status result = streamLoop(ctx, *stub);

  Error recorded;
  {
    MutexLock lock(mu);
    recorded = sessionErr;
    connected = false;
  }
  // A recorded session error takes precedence over the stream loop's own result.
  if (recorded) return Fail(recorded);
  return result;
}

Status Daemon::configureInterface(const std::string& meshIP) {
  auto addr = netip::Addr::Parse(meshIP);
  if (!addr) return Fail(Errorf("invalid mesh IP %q: %w", meshIP, addr.error()));
  std::shared_ptr<WireGuardEngine> eng;
  {
    ReaderMutexLock lock(mu);
    eng = engine;
  }
  if (!eng) return Fail(std::string("WireGuard engine unavailable"));
  const std::string iface = eng->Name();
  // The adapter takes only its own address as a /32; the whole mesh range is routed separately
  // below.
  if (auto ok = plat->ConfigureTUN(iface, *addr, 32); !ok) return ok;
  // A failed mesh route is logged but not fatal. It leaves meshRouteIface empty, so cleanup will
  // not try to remove it.
  if (auto ok = plat->AddRoute(netip::MeshRange(), iface); !ok) {
    log::Printf("[daemon] route %s via %s: %v (continuing)", netip::MeshRange().String(), iface, ok.error());
  } else {
    MutexLock lock(mu);
    meshRouteIface = iface;
  }
  progressf("Interface %s configured with %s, routing %s\n", iface, meshIP, netip::MeshRange().String());
  return {};
}

void Daemon::cleanupSession(const CancelFunc& cancel) {
  // cancel is checked because it may be empty.
  if (cancel) cancel();
  stopDNS();

  std::shared_ptr<SocketLayer> oldSock;
  std::shared_ptr<RelayClient> oldRelay;
  std::shared_ptr<control::ControlServiceClient> oldClient;
  std::shared_ptr<WireGuardEngine> oldEngine;
  std::string router;
  std::string meshRoute;
  {
    // Parts are moved out under mu and closed only after it is released, so host calls and Close
    // never run under the daemon lock.
    MutexLock lock(mu);
    oldSock = std::move(sock);
    oldRelay = std::move(derp);
    oldClient = std::move(client);
    oldEngine = std::move(engine);
    // The views stop reading these parts here, so their counts move to the daemon's.
    if (oldClient) counts.controlReconnects += oldClient->Reconnects();
    if (oldEngine) counts.filterDropped += oldEngine->FilterDropped();
    sessionCancel = CancelFunc();
    sock.reset();
    derp.reset();
    engine.reset();
    connected = false;
    sessionToken.clear();
    relayRestrictedByPolicy = false;
    // Everything the views report about this session is cleared, so a paused or retrying daemon
    // shows no stale peers, routes or state.
    peerList.clear();
    lastReported.clear();
    controlState.clear();
    controlDetail.clear();
    selfAdvertised.clear();
    selfApproved.clear();
    accepted.clear();
    offered.clear();
    router = std::move(routerIface);
    routerIface.clear();
    meshRoute = std::move(meshRouteIface);
    meshRouteIface.clear();
  }

  // routes.Clear takes the table's own lock, and it runs once mu is released.
  routes.Clear();
  if (!router.empty()) {
    // advertised is not cleared with the session, so the same prefixes are given back for
    // teardown.
    if (auto ok = plat->DisableSubnetRouter(router, advertised); !ok) {
      log::Printf("[daemon] subnet router teardown: %v (continuing)", ok.error());
    }
  }
  // Only a route this session added: removing one it never got would report a failure that
  // did not happen, or take away a route that is not ours.
  if (!meshRoute.empty()) {
    if (auto ok = plat->RemoveRoute(netip::MeshRange(), meshRoute); !ok) {
      log::Printf("[daemon] route cleanup %s via %s: %v (continuing)", netip::MeshRange().String(), meshRoute, ok.error());
    }
  }
  // The engine, which was built on the socket, closes before it, and the relay closes last. Each
  // failure is logged and teardown continues.
  if (oldEngine) {
    if (auto ok = oldEngine->Close(); !ok) log::Printf("[daemon] failed to close WireGuard engine: %v", ok.error());
  }
  if (oldSock) {
    if (auto ok = oldSock->Close(); !ok) log::Printf("[daemon] failed to close magicsock: %v", ok.error());
  }
  if (oldRelay) {
    if (auto ok = oldRelay->Close(); !ok) log::Printf("[daemon] failed to close relay: %v", ok.error());
  }
  // This pairs with RecordControlSocket at session start, and it runs even when that call failed.
  if (auto ok = plat->ForgetControlSocket(cfg.InterfaceName); !ok) log::Printf("[daemon] %v (continuing)", ok.error());
  // Dropping the last reference closes the connection and ends every call still on it.
  oldClient.reset();
}

}  // namespace tavrin::client
