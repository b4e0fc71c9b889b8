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
    if (!sleepCtx(ctx, kStreamRetry)) break;
  }
  log::Printf("Daemon shutting down.");
  return {};
}

Error Daemon::followNetmap(const Context& ctx, control::ControlServiceClient& stub) {
  log::Printf("[netmap] subscribing to updates");
  v1::StreamNetmapRequest req;
  {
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

void Daemon::applyNetmap(const v1::NetmapResponse& map) {
  const auto arrived = std::chrono::steady_clock::now();
  std::shared_ptr<WireGuardEngine> eng;
  std::shared_ptr<SocketLayer> socket;
  {
    ReaderMutexLock lock(mu);
    eng = engine;
    socket = sock;
  }
  if (!eng || !socket) {
    log::Printf("[netmap] dropped an update: the session has no engine or socket yet");
    return;
  }

  std::vector<RoutePeer> routePeers;
  for (const v1::Node& p : map.peers()) {
    routePeers.push_back({p.node_key(), PrintableText(p.hostname()), p.ipv4_address(),
                          std::vector<std::string>(p.approved_routes().begin(), p.approved_routes().end())});
  }
  RoutePlan plan = planRoutes(routePeers, cfg.AcceptRoutes);

  const std::string domain = cfg.DNSDomain.empty() ? std::string("mesh.internal") : cfg.DNSDomain;
  const std::string now = FormatRFC3339(std::chrono::system_clock::now());
  std::vector<engine::PeerConfig> configs;
  std::vector<PeerSpec> socketPeers;
  std::vector<PeerInfo> peers;
  // One write for the whole map: a map of thousands of peers would otherwise cost a flushed
  // write per peer.
  std::string peerLines;
  for (const v1::Node& p : map.peers()) {
    if (p.node_key().empty() || p.ipv4_address().empty()) continue;
    const std::string name = PrintableText(p.hostname());
    std::vector<std::string> routesFor;
    if (cfg.AcceptRoutes) {
      if (auto it = plan.perPeer.find(p.node_key()); it != plan.perPeer.end()) routesFor = it->second;
    }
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
      continue;
    }
    PeerSpec socketPeer{p.node_key(), std::vector<std::string>(p.endpoints().begin(), p.endpoints().end())};
    // The engine names the peer by its node key; the socket layer picks the path per datagram.
    configs.push_back({p.node_key(), p.node_key(), allowed.allowed, kPersistentKeepalive});
    PeerInfo info;
    info.Name = name;
    info.IP = p.ipv4_address();
    info.DNSName = dns::MeshName(p.hostname(), domain);
    info.NodeKey = p.node_key();
    info.LastSeen = now;
    peers.push_back(std::move(info));
    peerLines += Format("Peer: %s (%s) candidates=%s\n", name, p.ipv4_address(),
                        socketPeer.Endpoints.empty() ? std::string("(none)") : joinComma(printable(socketPeer.Endpoints)));
    socketPeers.push_back(std::move(socketPeer));
  }
  if (!peerLines.empty()) progressText(peerLines);

  auto rules = filter::RulesFromProto(map.filter_rules());
  if (!rules) {
    log::Printf("[daemon] unusable ACL rules from server, denying all inbound traffic: %v", rules.error());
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

  std::vector<netip::Prefix> tunnelPrefixes;
  for (const acceptedRoute& r : plan.accepted) tunnelPrefixes.push_back(r.Prefix);
  socket->SetTunnelPrefixes(tunnelPrefixes);
  socket->UpdatePeers(socketPeers);
  if (auto ok = eng->ApplyNetmap(configs); !ok) {
    log::Printf("Error applying netmap: %v", ok.error());
    return;
  }
  if (cfg.AcceptRoutes) routes.Reconcile(eng->Name(), plan.accepted);

  std::string meshIP;
  {
    MutexLock lock(mu);
    peerList = peers;
    accepted = plan.accepted;
    offered = plan.offered;
    selfAdvertised.assign(map.self().advertised_routes().begin(), map.self().advertised_routes().end());
    selfApproved.assign(map.self().approved_routes().begin(), map.self().approved_routes().end());
    meshIP = nodeIP;
  }
  updateDNS(meshIP, peers);
  log::Printf("[netmap] applied %d peers in %s", peers.size(),
              std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - arrived));
}

}  // namespace tavrin::client
