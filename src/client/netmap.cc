// Following the control plane's network map and turning each map into WireGuard peers, socket
// peers, the inbound policy, routes, the status peer list and MagicDNS names.

#include "base/delay.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "client/daemon.h"
#include "filter/rules_from_proto.h"
#include "client/progress.h"
#include "dns/names.h"
#include "engine/allowed_ips.h"

namespace tavrin::client {

namespace {

constexpr auto kStreamRetry = std::chrono::seconds(3);
constexpr auto kApprovalPoll = std::chrono::seconds(30);
constexpr int kPersistentKeepalive = 25;

// {"a","b"} gives "a,b", and an empty list gives "".
std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// Peers choose their own host names and endpoint texts; what is shown of them must stay on its line.
std::vector<std::string> printable(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(PrintableText(item));
  return out;
}

}  // namespace

// Keeps one netmap subscription alive until ctx ends, which returns success. Expired keys and
// unknown sessions end the loop with errKeyExpired or errSessionInvalid for the caller. Pending
// approval switches to polling, a move resubscribes at once, and any other error waits three
// seconds first.
Status Daemon::streamLoop(const Context& ctx, control::ControlServiceClient& stub) {
  while (!ctx.Done()) {
    Error err = followNetmap(ctx, stub);
    if (ctx.Done()) break;
    if (IsNodeKeyExpired(err)) return Fail(errKeyExpired);
    if (isSessionInvalid(err)) {
      log::Printf("[daemon] the control plane no longer knows this session (%v); registering again", err);
      return Fail(errSessionInvalid);
    }
    if (IsPendingApproval(err)) {
      if (auto ok = awaitApproval(ctx, stub); !ok) return ok;
      continue;
    }
    // Moved on purpose to a fresh connection: subscribe again on it at once.
    if (Is(err, control::ErrMoved)) continue;
    log::Printf("Netmap stream error: %v, reconnecting in %s", err, std::chrono::nanoseconds(kStreamRetry));
    // sleepCtx returning false means ctx ended during the wait.
    if (!sleepCtx(ctx, kStreamRetry)) break;
  }
  log::Printf("Daemon shutting down.");
  return {};
}

// Returns only with an error: each received map marks control as connected and is applied before
// the next Recv.
Error Daemon::followNetmap(const Context& ctx, control::ControlServiceClient& stub) {
  log::Printf("[netmap] subscribing to updates");
  v1::StreamNetmapRequest req;
  {
    // nodeID is read under the shared lock, and the stream is opened outside it.
    ReaderMutexLock lock(mu);
    req.set_node_id(nodeID);
  }
  auto stream = stub.StreamNetmap(ctx, req, authed());
  if (!stream) return stream.error();
  for (;;) {
    auto map = (*stream)->Recv();
    if (!map) return map.error();
    setControlState("connected", "");
    log::Printf("[netmap] update received: %d peers, policy_enforced=%t", map->peers_size(), map->policy_enforced());
    applyNetmap(*map);
  }
}

// Polls GetNetmap at jittered thirty-second intervals. Success applies that map and returns, so
// streamLoop subscribes again, and ctx ending also returns success. Errors other than those three
// kinds are logged and retried.
Status Daemon::awaitApproval(const Context& ctx, control::ControlServiceClient& stub) {
  setControlState("pending approval", "an administrator has to approve this device");
  log::Printf("[daemon] this device is registered but awaiting approval; asking again every %s",
              std::chrono::nanoseconds(kApprovalPoll));
  for (;;) {
    if (!sleepCtx(ctx, withJitter(kApprovalPoll))) return {};
    v1::GetNetmapRequest req;
    {
      ReaderMutexLock lock(mu);
      req.set_node_id(nodeID);
    }
    auto map = stub.GetNetmap(ctx, req, authed());
    if (ctx.Done()) return {};
    if (map) {
      log::Printf("[daemon] this device has been approved");
      setControlState("connected", "");
      applyNetmap(*map);
      return {};
    }
    const Error& err = map.error();
    if (IsPendingApproval(err)) continue;
    if (IsNodeKeyExpired(err)) return Fail(errKeyExpired);
    if (isSessionInvalid(err)) return Fail(errSessionInvalid);
    log::Printf("[daemon] approval check failed: %v (will ask again)", err);
  }
}

namespace {

// Whether the layer is the one the last map went to (not merely one at the same address).
template <class T>
bool sameLayer(const std::weak_ptr<T>& last, const std::shared_ptr<T>& now) {
  // Equal when neither owner precedes the other, that is, when both share one control block. An
  // object later made at a freed address compares different, and an empty weak_ptr matches only an
  // empty shared_ptr.
  return !last.owner_before(now) && !now.owner_before(last);
}

}  // namespace

// Returns an unusable peer carrying only source when the node has no IPv4 address or none of its
// allowed addresses survives the filter.
MapPeer Daemon::derivePeer(const v1::Node& p, const std::vector<std::string>& routesFor, const std::string& source) const {
  MapPeer out;
  out.source = source;
  if (p.ipv4_address().empty()) return out;
  const std::string name = PrintableText(p.hostname());
  // Keeps the peer's own /32 inside MeshRange plus routesFor; anything else from allowed_ips lands
  // in ignored and is logged.
  engine::AllowedIPs allowed = engine::PeerAllowedIPsWithRoutes(
      netip::MeshRange(), p.ipv4_address(), std::vector<std::string>(p.allowed_ips().begin(), p.allowed_ips().end()),
      routesFor);
  if (!allowed.ignored.empty()) {
    log::Printf(
        "[netmap] ignoring allowed_ips %v for peer %s: only its own /32 inside %s and its approved routes are "
        "routable",
        printable(allowed.ignored), name, netip::MeshRange().String());
  }
  if (allowed.allowed.empty()) {
    log::Printf("[netmap] skipping peer %s: address %q is outside %s", name, p.ipv4_address(),
                netip::MeshRange().String());
    return out;
  }
  out.usable = true;
  out.socket = {p.node_key(), std::vector<std::string>(p.endpoints().begin(), p.endpoints().end())};
  // The engine names the peer by its node key; the socket layer picks the path per datagram.
  out.config = {p.node_key(), p.node_key(), std::move(allowed.allowed), kPersistentKeepalive};
  out.info.Name = name;
  out.info.IP = p.ipv4_address();
  // Uses the same default domain as startDNS when DNSDomain is empty.
  out.info.DNSName = dns::MeshName(p.hostname(), cfg.DNSDomain.empty() ? std::string("mesh.internal") : cfg.DNSDomain);
  out.info.NodeKey = p.node_key();
  out.line = Format("Peer: %s (%s) candidates=%s\n", name, p.ipv4_address(),
                    out.socket.Endpoints.empty() ? std::string("(none)") : joinComma(printable(out.socket.Endpoints)));
  return out;
}

void Daemon::applyNetmap(const v1::NetmapResponse& map) {
  const auto arrived = std::chrono::steady_clock::now();
  std::shared_ptr<WireGuardEngine> eng;
  std::shared_ptr<SocketLayer> socket;
  std::shared_ptr<runningDNS> resolver;
  std::string meshIP;
  {
    ReaderMutexLock lock(mu);
    // These are taken under the shared lock, and the rest of the apply works on the copies without
    // holding mu.
    eng = engine;
    socket = sock;
    resolver = dns;
    meshIP = nodeIP;
  }
  // A dropped map leaves lastMap untouched, so the next map is still compared with the last one
  // applied.
  if (!eng || !socket) {
    log::Printf("[netmap] dropped an update: the session has no engine or socket yet");
    return;
  }
  // applyMu keeps maps applying one at a time, so the updates to lastMap and the layers never
  // interleave between two maps.
  MutexLock applying(applyMu);

  // A peer without approved routes plays no part in the plan.
  std::vector<RoutePeer> routePeers;
  for (const v1::Node& p : map.peers()) {
    if (p.approved_routes().empty()) continue;
    routePeers.push_back({p.node_key(), PrintableText(p.hostname()), p.ipv4_address(),
                          std::vector<std::string>(p.approved_routes().begin(), p.approved_routes().end())});
  }
  // plan.perPeer maps each node key to the routes taken through it and feeds the diff;
  // plan.accepted feeds the tunnel prefixes and route reconciliation.
  RoutePlan plan = planRoutes(routePeers, cfg.AcceptRoutes);
  std::vector<netip::Prefix> tunnelPrefixes;
  for (const acceptedRoute& r : plan.accepted) tunnelPrefixes.push_back(r.Prefix);

  // Peers that stay keep the candidates filtered by the old tunnel prefixes: new prefixes
  // take the whole map.
  const bool sameLayers =
      sameLayer(lastMap.engine, eng) && sameLayer(lastMap.sock, socket) && lastMap.tunnel == tunnelPrefixes;
  // Any change of engine, socket or tunnel prefixes since the last map asks the diff for the whole
  // map; the first map is whole in any case, since the diff starts untrusted.
  const MapChanges changes = lastMap.diff.Next(
      map, plan.perPeer,
      [this](const v1::Node& p, const std::vector<std::string>& routesFor, const std::string& source) {
        return derivePeer(p, routesFor, source);
      },
      !sameLayers);
  // Recorded before the layers take the map; a failed apply is covered by Forget below instead.
  lastMap.engine = eng;
  lastMap.sock = socket;
  lastMap.tunnel = tunnelPrefixes;

  // Every peer of every map, in one write: a map of thousands of peers would otherwise cost a
  // flushed write per peer.
  std::string peerLines;
  for (const MapPeerPtr& p : changes.peers) peerLines += p->line;
  if (!peerLines.empty()) progressText(peerLines);

  auto rules = filter::RulesFromProto(map.filter_rules());
  if (!rules) {
    log::Printf("[daemon] unusable ACL rules from server, denying all inbound traffic: %v", rules.error());
    // An empty rule set with enforcement on means unusable rules deny all inbound traffic rather
    // than allow it.
    eng->SetFilterPolicy({}, true);
  } else {
    eng->SetFilterPolicy(*rules, map.policy_enforced());
    if (!map.policy_enforced()) {
      progressText("Access policy: none configured for this mesh\n");
    } else if (!rules->empty()) {
      progressf("Access policy: %d inbound rules in force\n", rules->size());
    } else {
      progressText("Access policy: in force, and it grants this node nothing — all inbound traffic is dropped\n");
    }
  }

  // A map handed down as its changes routes what the last one did.
  if (changes.full) socket->SetTunnelPrefixes(tunnelPrefixes);
  // A full map hands over every usable peer; a diff hands over only the changed ones, replaced
  // peers included, with the removed keys passed separately.
  const std::vector<MapPeerPtr>& handed = changes.full ? changes.peers : changes.changed;
  std::vector<PeerCandidates> socketPeers;
  std::vector<engine::PeerConfig> configs;
  socketPeers.reserve(handed.size());
  configs.reserve(handed.size());
  for (const MapPeerPtr& p : handed) {
    socketPeers.push_back(p->socket);
    configs.push_back(p->config);
  }
  Status applied;
  if (changes.full) {
    socket->UpdatePeers(socketPeers);
    applied = eng->ApplyNetmap(configs);
  } else {
    std::vector<std::string> removed;
    removed.reserve(changes.removed.size());
    for (const MapPeerPtr& p : changes.removed) removed.push_back(p->info.NodeKey);
    socket->ChangePeers(socketPeers, removed);
    applied = eng->ApplyPeerChanges(configs, removed);
  }
  if (!applied) {
    // The engine may now hold neither map, so the next one goes whole; the peer list, routes and
    // DNS keep the previous map.
    lastMap.diff.Forget();
    log::Printf("Error applying netmap: %v", applied.error());
    return;
  }
  // Routes are reconciled only when AcceptRoutes is set, on the interface the engine names.
  if (cfg.AcceptRoutes) routes.Reconcile(eng->Name(), plan.accepted);

  std::string now = FormatRFC3339(std::chrono::system_clock::now());
  {
    MutexLock lock(mu);
    // These are published together under mu, so status readers see one map's peers and routes.
    peerList = changes.peers;
    peerListSeen = std::move(now);
    accepted = plan.accepted;
    offered = plan.offered;
    selfAdvertised.assign(map.self().advertised_routes().begin(), map.self().advertised_routes().end());
    selfApproved.assign(map.self().approved_routes().begin(), map.self().approved_routes().end());
  }
  // DNS also takes the whole map when the resolver was restarted or the mesh address changed,
  // since a new resolver starts with no names.
  const bool wholeDNS = changes.full || !sameLayer(lastMap.dns, resolver) || lastMap.meshIP != meshIP;
  updateDNS(resolver, meshIP, changes, wholeDNS);
  lastMap.dns = resolver;
  lastMap.meshIP = meshIP;
  log::Printf("[netmap] applied %d peers in %s", changes.peers.size(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - arrived));
}

}  // namespace tavrin::client
