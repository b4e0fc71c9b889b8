// Session parts and a platform that write what is done to them into one journal, so a test
// can check the order in which the session uses them.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/mutex.h"
#include "client/session_parts.h"
#include "fake_platform.h"

namespace tavrin::client {

// Lines in the order they were written; the session's tasks write from several threads.
class Journal {
 public:
  // Appends under mu_, so the recorded order is the order in which the threads took the lock.
  void add(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so callers can scan it while sessions keep writing.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Joins with single spaces and no trailing separator; an empty vector gives "". That is why
// SetTunnelPrefixes with no prefixes journals "tunnel " with a trailing space.
inline std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out;
}

// The journal lines below are the exact strings the run tests expect, so a change to any format
// here also changes those expectations.
class FakeEngine : public WireGuardEngine {
 public:
  explicit FakeEngine(Journal& j) : j_(j) {}
  std::string Name() const override { return "tav0"; }
  Status SetPrivateKey(std::string_view hex) override {
    // Only the length is journaled. A 32-byte key in hex gives "key 64 hex digits".
    j_.add(Format("key %d hex digits", hex.size()));
    return {};
  }
  Status SetListenPort(int port) override {
    j_.add(Format("port %d", port));
    return {};
  }
  // With no peers the line is the bare word "engine", which the run tests wait for as the first
  // network map. The line is written even when refuse makes the call fail.
  Status ApplyNetmap(const std::vector<engine::PeerConfig>& peers) override {
    std::string line = "engine";
    for (const auto& p : peers) {
      line += Format(" %s@%s=%s/%d", p.PublicKey, p.Endpoint, join(p.AllowedIPs), p.Keepalive);
    }
    j_.add(line);
    return refuse ? Fail(std::string("device refused")) : Status{};
  }
  Status ApplyPeerChanges(const std::vector<engine::PeerConfig>& changed,
                          const std::vector<std::string>& removed) override {
    std::string line = "engine changes";
    for (const auto& p : changed) {
      line += Format(" +%s@%s=%s/%d", p.PublicKey, p.Endpoint, join(p.AllowedIPs), p.Keepalive);
    }
    for (const auto& key : removed) line += " -" + key;
    j_.add(line);
    return refuse ? Fail(std::string("device refused")) : Status{};
  }
  // For example, no rules and no enforcement give "filter 0 false".
  void SetFilterPolicy(std::span<const filter::FilterRule> rules, bool enforced) override {
    j_.add(Format("filter %d %t", rules.size(), enforced));
  }
  uint64_t FilterDropped() const override { return filterDropped; }
  // statusError takes precedence over status: when it is set, the rows are never returned.
  Result<std::vector<engine::PeerStatus>> PeerStatus() override {
    std::lock_guard lock(mu_);
    if (statusError) return Fail(*statusError);
    return status;
  }
  // A failure raised before any handler exists is delivered as soon as a handler is set. The
  // handler runs outside mu_, so it may call back into the engine without deadlocking.
  void OnFailure(std::function<void(const Error&)> fn) override {
    Error already;
    {
      std::lock_guard lock(mu_);
      onFailure_ = fn;
      already = failure_;
    }
    if (already && fn) fn(already);
  }
  // The device breaks: the handler hears of it, now or when it is set.
  void fail(Error err) {
    std::function<void(const Error&)> fn;
    {
      std::lock_guard lock(mu_);
      failure_ = err;
      fn = onFailure_;
    }
    if (fn) fn(err);
  }
  Status Close() override {
    j_.add("engine close");
    return {};
  }
  bool refuse = false;
  // Atomic because the test changes it while the daemon's counter reads may run on other threads.
  std::atomic<uint64_t> filterDropped{0};
  std::vector<engine::PeerStatus> status;
  std::optional<std::string> statusError;

 private:
  Journal& j_;
  std::mutex mu_;
  std::function<void(const Error&)> onFailure_;
  Error failure_;
};

class FakeSocket : public SocketLayer {
 public:
  explicit FakeSocket(Journal& j) : j_(j) {}
  std::shared_ptr<wg::Bind> Binding() override { return nullptr; }
  void SetTunnelPrefixes(const std::vector<netip::Prefix>& prefixes) override {
    std::vector<std::string> texts;
    for (const auto& p : prefixes) texts.push_back(p.String());
    j_.add("tunnel " + join(texts));
  }
  // With no peers the line is the bare word "peers".
  void UpdatePeers(const std::vector<PeerCandidates>& peers) override {
    std::string line = "peers";
    for (const auto& p : peers) line += " " + p.NodeKey + "[" + join(p.Endpoints) + "]";
    j_.add(line);
  }
  void ChangePeers(const std::vector<PeerCandidates>& changed, const std::vector<std::string>& removed) override {
    std::string line = "peers changes";
    for (const auto& p : changed) line += " +" + p.NodeKey + "[" + join(p.Endpoints) + "]";
    for (const auto& key : removed) line += " -" + key;
    j_.add(line);
  }
  // Guarded by mu_ because report threads read it while the test calls SetEndpoints.
  std::vector<std::string> LocalEndpoints() override {
    MutexLock lock(mu_);
    return endpoints_;
  }
  // Read by the session's report threads while the test changes them.
  void SetEndpoints(std::vector<std::string> endpoints) {
    MutexLock lock(mu_);
    endpoints_ = std::move(endpoints);
  }
  std::optional<netip::AddrPort> PublicEndpoint() const override { return publicEndpoint; }
  uint16_t Port() const override { return 0; }
  // Journals only whether a relay link was given, not which one.
  void SetRelay(std::shared_ptr<magicsock::RelayLink> relay) override {
    j_.add(relay ? "socket relay" : "socket no relay");
  }
  // Returns a copy of paths, which the test fills before attaching the socket.
  std::vector<PathInfo> PeerPaths() const override { return paths; }
  void NetworkChanged() override { j_.add("socket network changed"); }
  Status Close() override {
    j_.add("socket close");
    return {};
  }
  std::optional<netip::AddrPort> publicEndpoint;
  std::vector<PathInfo> paths;

 private:
  Journal& j_;
  Mutex mu_;
  std::vector<std::string> endpoints_ GUARDED_BY(mu_);
};

// Run returns at once and Receive always fails as if closed, so a session using it never gets
// datagrams.
class FakeRelay : public RelayClient {
 public:
  void Run(const Context&) override {}
  void SetMembershipToken(const std::string& token) override { tokens.push_back(token); }
  void NetworkChanged() override { checked = true; }
  Status Close() override { return {}; }
  Status Send(std::string_view, std::span<const uint8_t>) override { return {}; }
  Result<size_t> Receive(magicsock::KeyHashBytes&, std::span<uint8_t>) override {
    return Fail(std::string("relay: client closed"));
  }
  bool Connected() const override { return connected; }
  // Every membership token received, in the order they arrived.
  std::vector<std::string> tokens;
  bool connected = false;
  bool checked = false;  // asked to check its connection
};

// Journals the host changes a session makes.
class JournalPlatform : public FakePlatform {
 public:
  explicit JournalPlatform(Journal& j) : j_(j) {}
  // Journals the route, then defers to FakePlatform for the result.
  Status AddSubnetRoute(const netip::Prefix& p, const std::string& iface) override {
    j_.add(Format("route add %s %s", p.String(), iface));
    return FakePlatform::AddSubnetRoute(p, iface);
  }
  Status ConfigureTUN(const std::string& iface, const netip::Addr& addr, int bits) override {
    j_.add(Format("tun %s %s/%d", iface, addr.String(), bits));
    return {};
  }
  // The host's own answers: adding can be refused, and removing a route that is not there fails.
  Status AddRoute(const netip::Prefix& p, const std::string& iface) override {
    // Journaled before the refusal check, so a refused add still appears in the journal.
    j_.add(Format("mesh route add %s %s", p.String(), iface));
    if (refuseMeshRoute) return Fail(std::string("RTNETLINK answers: File exists"));
    // Stored as "prefix iface", the same key RemoveRoute erases.
    meshRoutes_.insert(Format("%s %s", p.String(), iface));
    return {};
  }
  Status RemoveRoute(const netip::Prefix& p, const std::string& iface) override {
    j_.add(Format("mesh route remove %s %s", p.String(), iface));
    // Removing a route that was never added fails. A session that skips removal after a refused
    // add avoids this error.
    if (meshRoutes_.erase(Format("%s %s", p.String(), iface)) == 0) {
      return Fail(std::string("RTNETLINK answers: No such process"));
    }
    return {};
  }
  bool refuseMeshRoute = false;

 private:
  Journal& j_;
  std::set<std::string> meshRoutes_;
};

}  // namespace tavrin::client
