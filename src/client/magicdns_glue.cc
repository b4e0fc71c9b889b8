// The daemon's side of MagicDNS: a resolver on the mesh address for the session's lifetime,
// the system resolver pointed at it on request, and its names fed from each network map.
#include <future>
#include <thread>

#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_name.h"
#include "client/daemon.h"
#include "client/progress.h"
#include "dns/magicdns.h"

namespace tavrin::client {

namespace {
constexpr auto kReadyTimeout = std::chrono::seconds(5);
}

// One running resolver: the server, the future of its Start result, and the thread running Start.
// Dropping the last reference stops the server and joins the thread, so an early return from
// startDNS tears it down.
struct runningDNS {
  std::shared_ptr<dns::MagicDNS> server;
  std::future<Status> served;  // Start's result, once the server stops
  std::thread task;

  ~runningDNS() {
    (void)server->Stop();
    if (task.joinable()) task.join();
  }
};

// Totals for the server's lifetime; stopDNS adds them to the daemon's counts once the server is
// stopped.
std::pair<uint64_t, uint64_t> dnsQueryCounts(const runningDNS& resolver) {
  const dns::MagicDNS::QueryCounts c = resolver.server->Counts();
  return {c.answered, c.forwarded};
}

Status Daemon::startDNS(const std::string& meshIP) {
  auto addr = netip::Addr::Parse(meshIP);
  if (!addr) return Fail(Errorf("invalid mesh IP %q: %w", meshIP, addr.error()));
  // System nameservers at the mesh address itself are skipped, so the resolver never forwards to
  // its own listener.
  std::vector<std::string> upstreams;
  for (const std::string& ns : platform::SystemNameservers()) {
    auto split = netip::SplitHostPort(ns);
    if (split && split->first == meshIP) continue;
    upstreams.push_back(ns);
  }
  // An empty DNSDomain falls back to "mesh.internal", as derivePeer does for peer names.
  const std::string domain = cfg.DNSDomain.empty() ? std::string("mesh.internal") : cfg.DNSDomain;
  const std::string listen = netip::JoinHostPort(meshIP, "53");

  auto running = std::make_shared<runningDNS>();
  running->server = std::make_shared<dns::MagicDNS>(listen, std::make_shared<dns::NetMap>(upstreams, domain));
  std::promise<Status> result;
  running->served = result.get_future();
  running->task = std::thread([server = running->server, result = std::move(result)]() mutable {
    NameThisThread("magicdns");
    result.set_value(server->Start());
  });
  // A zero wait only asks whether Start already returned, which catches an immediate failure
  // without blocking; otherwise WaitReady allows up to five seconds.
  if (running->served.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    Status st = running->served.get();
    if (!st) return Fail(Errorf("resolver failed to start: %w", st.error()));
  }
  if (auto ok = running->server->WaitReady(kReadyTimeout); !ok) return ok;

  std::shared_ptr<WireGuardEngine> eng;
  {
    // The resolver is published only once it is ready, and the system resolver state starts over
    // for the new server.
    MutexLock lock(mu);
    dns = running;
    dnsConfigured = false;
    dnsIface.clear();
    dnsDomain.clear();
    eng = engine;
  }
  progressf("MagicDNS listening on %s for *.%s\n", listen, domain);
  // Without AcceptDNS the resolver runs, but the system resolver is left alone.
  if (!cfg.AcceptDNS) return {};

  const std::string iface = eng ? eng->Name() : cfg.InterfaceName;
  // A failure here is logged, not returned: MagicDNS keeps serving, and dnsConfigured stays false,
  // so stopDNS has nothing to restore.
  if (auto ok = plat->ConfigureDNS(iface, *addr, domain); !ok) {
    log::Printf("[daemon] could not point the system resolver at MagicDNS: %v", ok.error());
    return {};
  }
  {
    MutexLock lock(mu);
    dnsConfigured = true;
    dnsIface = iface;
    dnsDomain = domain;
  }
  progressf("System resolver now uses MagicDNS (upstreams: %v)\n", upstreams);
  return {};
}

void Daemon::stopDNS() {
  std::shared_ptr<runningDNS> running;
  std::string iface, domain;
  bool configured;
  {
    // The state is read under a shared lock, and the slow restore, stop and join happen outside
    // it.
    ReaderMutexLock lock(mu);
    running = dns;
    iface = dnsIface;
    domain = dnsDomain;
    configured = dnsConfigured;
  }
  if (configured) {
    if (auto ok = plat->CleanupDNS(iface, domain); !ok) {
      log::Printf("[daemon] failed to restore the system resolver: %v", ok.error());
    }
  }
  if (running) {
    if (auto ok = running->server->Stop(); !ok) log::Printf("[daemon] failed to stop MagicDNS: %v", ok.error());
    if (running->task.joinable()) running->task.join();
  }
  MutexLock lock(mu);
  // Cleared only if no other start replaced dns in the meantime; for a null snapshot with dns
  // still null, this just resets the flags.
  if (dns == running) {
    // Stopped: its counts are final.
    if (running) {
      auto [answered, forwarded] = dnsQueryCounts(*running);
      counts.dnsAnswered += answered;
      counts.dnsForwarded += forwarded;
    }
    dns.reset();
    dnsConfigured = false;
    dnsIface.clear();
    dnsDomain.clear();
  }
}

namespace {

void addEntry(std::vector<dns::NodeEntry>& entries, const MapPeerPtr& p) {
  // Peers without a name or an IP are left out of the names.
  if (!p->info.Name.empty() && !p->info.IP.empty()) entries.push_back({p->info.Name, p->info.IP});
}

}  // namespace

// Tries the change lists first: the old names of removed and replaced peers come out, and the
// names of changed peers go in. A whole map, or ChangeNetMap refusing the changes, rebuilds every
// name, with this node's hostname first.
void Daemon::updateDNS(const std::shared_ptr<runningDNS>& running, const std::string& meshIP,
                       const MapChanges& changes, bool whole) {
  if (!running) return;
  if (!whole) {
    std::vector<dns::NodeEntry> removed, added;
    for (const MapPeerPtr& p : changes.removed) addEntry(removed, p);
    for (const MapPeerPtr& p : changes.replaced) addEntry(removed, p);
    for (const MapPeerPtr& p : changes.changed) addEntry(added, p);
    if (running->server->ChangeNetMap(removed, added)) return;
  }
  std::vector<dns::NodeEntry> entries;
  entries.reserve(changes.peers.size() + 1);
  if (!meshIP.empty() && !cfg.Hostname.empty()) entries.push_back({cfg.Hostname, meshIP});
  for (const MapPeerPtr& p : changes.peers) addEntry(entries, p);
  running->server->UpdateNetMap(entries);
}

}  // namespace tavrin::client
