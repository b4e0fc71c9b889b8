// Read-only views of the daemon's state: the lock covers only the copies; calls into the
// session's parts happen after it is released.
#include <unordered_map>

#include "base/timefmt.h"
#include "client/daemon.h"
#include "routes/routes.h"

namespace tavrin::client {

Daemon::NodeStatus Daemon::ConnectionStatus() const {
  ReaderMutexLock lock(mu);
  // The peer count comes from the stored list; no live data is read.
  return {connected, nodeIP, peerList.size()};
}

std::string Daemon::InterfaceName() const {
  std::shared_ptr<WireGuardEngine> eng;
  {
    ReaderMutexLock lock(mu);
    // Only the pointer is copied under the lock; Name is called after release, and without an
    // engine the configured interface name is reported.
    eng = engine;
  }
  return eng ? eng->Name() : cfg.InterfaceName;
}

std::string Daemon::ControlTrust() const {
  ReaderMutexLock lock(mu);
  return controlTrust;
}

std::string Daemon::PublicEndpoint() const {
  std::shared_ptr<SocketLayer> socket;
  {
    ReaderMutexLock lock(mu);
    socket = sock;
  }
  if (!socket) return "";
  std::optional<netip::AddrPort> pub = socket->PublicEndpoint();
  // An absent or invalid public endpoint is reported as an empty string.
  return pub && pub->IsValid() ? pub->String() : "";
}

bool Daemon::RelayConnected() const {
  std::shared_ptr<RelayClient> relay;
  {
    ReaderMutexLock lock(mu);
    relay = derp;
  }
  return relay && relay->Connected();
}

bool Daemon::RelayRestrictedByPolicy() const {
  ReaderMutexLock lock(mu);
  return relayRestrictedByPolicy;
}

namespace {

std::string pathText(const PathInfo& p) {
  // The address is shown only for a direct path with a valid address; otherwise the path type's
  // own text is used.
  if (p.Path == magicsock::PathType::Direct && p.DirectAddr.IsValid()) return "direct " + p.DirectAddr.String();
  return std::string(magicsock::String(p.Path));
}

}  // namespace

// Must be called with mu held. Every row gets the same peerListSeen value as its LastSeen.
std::vector<PeerInfo> Daemon::peerRowsLocked() const {
  std::vector<PeerInfo> rows;
  rows.reserve(peerList.size());
  for (const MapPeerPtr& p : peerList) {
    rows.push_back(p->info);
    rows.back().LastSeen = peerListSeen;
  }
  return rows;
}

std::vector<PeerInfo> Daemon::Peers() const {
  std::vector<PeerInfo> rows;
  std::shared_ptr<SocketLayer> socket;
  std::shared_ptr<WireGuardEngine> eng;
  {
    ReaderMutexLock lock(mu);
    rows = peerRowsLocked();
    socket = sock;
    eng = engine;
  }
  // The live fields are read after the list, so a peer just dropped by the socket layer or
  // the device shows nothing rather than stale values.
  if (!socket) return rows;
  std::unordered_map<std::string, PathInfo> paths;
  // insert_or_assign keeps the last path reported for a NodeKey that appears twice.
  for (PathInfo& p : socket->PeerPaths()) paths.insert_or_assign(p.NodeKey, std::move(p));
  for (PeerInfo& row : rows) {
    auto it = paths.find(row.NodeKey);
    if (it == paths.end()) continue;
    row.Path = pathText(it->second);
    row.RTTValue = it->second.RTT;
    // RTTValue is taken whatever its sign, but the RTT text changes only for a positive value.
    // Example: 1234567 ns plus 500 is 1235067 ns, which floors to 1235 µs.
    if (it->second.RTT > std::chrono::nanoseconds::zero()) {
      // Whole microseconds, halves up.
      row.RTT = FormatDuration(
          std::chrono::floor<std::chrono::microseconds>(it->second.RTT + std::chrono::nanoseconds(500)));
    }
  }
  if (!eng) return rows;
  auto status = eng->PeerStatus();
  // If the status read fails, the path fields stay filled and the handshake fields keep their
  // copied values.
  if (!status) return rows;
  std::unordered_map<std::string, const engine::PeerStatus*> byKey;
  // The map holds pointers into *status, which lives until the function returns.
  for (const engine::PeerStatus& s : *status) byKey.insert_or_assign(s.PublicKey, &s);
  for (PeerInfo& row : rows) {
    // Engine status is keyed by hex public key, so a row whose NodeKey KeyToHex cannot convert is
    // skipped.
    auto hex = engine::KeyToHex(row.NodeKey);
    if (!hex) continue;
    auto it = byKey.find(*hex);
    if (it == byKey.end()) continue;
    row.Handshake = it->second->HasHandshake();
    row.LastHandshakeSec = it->second->LastHandshakeSec;
    row.TxBytes = it->second->TxBytes;
    row.RxBytes = it->second->RxBytes;
  }
  return rows;
}

Result<std::vector<engine::PeerStatus>> Daemon::PeerStatus() const {
  std::shared_ptr<WireGuardEngine> eng;
  {
    ReaderMutexLock lock(mu);
    eng = engine;
  }
  if (!eng) return Fail(std::string("WireGuard engine unavailable"));
  return eng->PeerStatus();
}

Daemon::Counts Daemon::Counters() const {
  Counts c;
  std::shared_ptr<control::ControlServiceClient> ctl;
  std::shared_ptr<WireGuardEngine> eng;
  std::shared_ptr<runningDNS> resolver;
  {
    ReaderMutexLock lock(mu);
    c = counts;
    ctl = client;
    eng = engine;
    resolver = dns;
  }
  // Live counters from the control client, engine and resolver are added to the stored totals
  // after the lock is released.
  if (ctl) c.controlReconnects += ctl->Reconnects();
  if (eng) c.filterDropped += eng->FilterDropped();
  if (resolver) {
    auto [answered, forwarded] = dnsQueryCounts(*resolver);
    c.dnsAnswered += answered;
    c.dnsForwarded += forwarded;
  }
  return c;
}

std::vector<RouteInfo> Daemon::Routes() const {
  RouteReportInput in;
  {
    ReaderMutexLock lock(mu);
    in.connected = connected;
    in.selfAdvertised = selfAdvertised;
    in.selfApproved = selfApproved;
    in.accepted = accepted;
    in.offered = offered;
    // Forwarding is reported whenever a router interface name is set.
    in.forwarding = !routerIface.empty();
  }
  // Called outside the locked block, since InterfaceName takes mu itself.
  in.iface = InterfaceName();
  return routeReport(in, routes);
}

std::optional<std::string> Daemon::ResolvePeer(const std::string& target) const {
  {
    ReaderMutexLock lock(mu);
    for (const MapPeerPtr& p : peerList) {
      // Names and mesh IPs of listed peers must match exactly, and the first match wins.
      if (p->info.Name == target || p->info.IP == target) return p->info.IP;
    }
  }
  auto addr = netip::Addr::Parse(target);
  // An address not in the list is still accepted if it lies in the mesh range. Anything else,
  // including other IPs, gives nullopt.
  if (addr && netip::MeshRange().Contains(*addr)) return target;
  return std::nullopt;
}

// RTTValue and LastHandshakeSec are left out; "rtt" carries the formatted text.
json::Value ToJSON(const PeerInfo& p) {
  return json::Value::Object()
      .Set("name", p.Name)
      .Set("ip", p.IP)
      .Set("dns_name", p.DNSName)
      .Set("node_key", p.NodeKey)
      .Set("path", p.Path)
      .Set("rtt", p.RTT)
      .Set("last_seen", p.LastSeen)
      .Set("handshake", p.Handshake)
      .Set("tx_bytes", p.TxBytes)
      .Set("rx_bytes", p.RxBytes);
}

}  // namespace tavrin::client
