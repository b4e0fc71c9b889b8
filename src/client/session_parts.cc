#include "client/session_parts.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "base/log.h"
#include "engine/engine.h"
#include "platform/interface_addrs.h"

namespace tavrin::client {

namespace {

const netip::Prefix kLinkLocal = *netip::Prefix::Parse("169.254.0.0/16");

// The plain UDP binding, remembering the port it was last opened on.
class portRecordingBind final : public wg::Bind {
 public:
  explicit portRecordingBind(std::shared_ptr<wg::Bind> inner) : inner_(std::move(inner)) {}

  Result<wg::BindOpenResult> Open(uint16_t port) override {
    auto opened = inner_->Open(port);
    if (opened) port_.store(opened->port);
    return opened;
  }
  Status Close() override {
    port_.store(0);
    return inner_->Close();
  }
  Status SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const wg::Endpoint& ep) override {
    return inner_->Send(datagrams, ep);
  }
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override { return inner_->ParseEndpoint(text); }
  size_t BatchSize() override { return inner_->BatchSize(); }

  uint16_t Port() const { return port_.load(); }

 private:
  std::shared_ptr<wg::Bind> inner_;
  std::atomic<uint16_t> port_{0};
};

// A plain UDP socket: peers are addressed by their first candidate endpoint and found again
// by the WireGuard handshake; there are no per-peer paths, STUN, disco or relay.
class plainSocketLayer final : public SocketLayer {
 public:
  plainSocketLayer() : bind_(std::make_shared<portRecordingBind>(wg::NewUdpBind())) {}

  std::shared_ptr<wg::Bind> Binding() override { return bind_; }

  // The first candidate outside the tunnel: datagrams to an address the tunnel routes would
  // loop back into the tunnel.
  std::string PeerEndpoint(const PeerSpec& peer) const override {
    std::lock_guard lock(mu_);
    for (const std::string& text : peer.Endpoints) {
      auto ap = netip::AddrPort::Parse(text);
      if (!ap) continue;
      const netip::Addr addr = ap->addr.Unmap();
      if (netip::MeshRange().Contains(addr)) continue;
      if (std::ranges::any_of(tunnel_, [&](const netip::Prefix& p) { return p.Contains(addr); })) continue;
      return text;
    }
    return "";
  }

  void SetTunnelPrefixes(const std::vector<netip::Prefix>& prefixes) override {
    std::lock_guard lock(mu_);
    tunnel_ = prefixes;
  }
  // Without path discovery there is no peer table: the device finds peers by their keys.
  void UpdatePeers(const std::vector<PeerSpec>&) override {}

  // The host's usable IPv4 addresses with the socket's port.
  std::vector<std::string> LocalEndpoints() override {
    uint16_t port = bind_->Port();
    if (port == 0) return {};
    auto addrs = platform::InterfaceAddrs();
    if (!addrs) return {};
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const netip::Addr& a : *addrs) {
      if (!a.Is4() || a.IsLoopback() || kLinkLocal.Contains(a) || netip::MeshRange().Contains(a)) continue;
      std::string text = netip::AddrPort{a, port}.String();
      if (seen.insert(text).second) out.push_back(std::move(text));
    }
    return out;
  }

  void SetRelay(std::shared_ptr<RelayClient>) override {
    log::Printf("[magicsock] a plain UDP socket cannot send through the relay; direct paths only");
  }
  // It tracks no paths: the device alone knows where each peer was last heard from.
  std::vector<PathInfo> PeerPaths() const override { return {}; }

  Status Close() override { return {}; }

 private:
  std::shared_ptr<portRecordingBind> bind_;
  mutable std::mutex mu_;
  std::vector<netip::Prefix> tunnel_;
};

class userspaceEngine final : public WireGuardEngine {
 public:
  explicit userspaceEngine(std::unique_ptr<engine::Engine> e) : e_(std::move(e)) {}
  std::string Name() const override { return e_->Name(); }
  Status SetPrivateKey(std::string_view keyHex) override { return e_->SetPrivateKey(keyHex); }
  Status SetListenPort(int port) override { return e_->SetListenPort(port); }
  Status ApplyNetmap(const std::vector<engine::PeerConfig>& peers) override { return e_->ApplyNetmap(peers); }
  Result<std::vector<engine::PeerStatus>> PeerStatus() override { return e_->Status(); }
  void SetFilterPolicy(std::span<const filter::FilterRule> rules, bool enforced) override {
    e_->SetFilterPolicy(rules, enforced);
  }
  void OnFailure(std::function<void(const Error&)> fn) override { e_->OnFailure(std::move(fn)); }
  Status Close() override { return e_->Close(); }

 private:
  std::unique_ptr<engine::Engine> e_;
};

}  // namespace

SessionParts DefaultSessionParts() {
  SessionParts parts;
  parts.newSocket = [](std::vector<std::string>, const PrivateKey&,
                       const std::string&) -> Result<std::shared_ptr<SocketLayer>> {
    log::Printf("[magicsock] not available in this build: using a plain UDP socket; no STUN, disco or relay");
    return std::make_shared<plainSocketLayer>();
  };
  parts.newEngine = [](const std::string& iface, int mtu,
                       SocketLayer& sock) -> Result<std::shared_ptr<WireGuardEngine>> {
    auto e = engine::NewEngine(iface, mtu, sock.Binding());
    if (!e) return Fail(e.error());
    return std::make_shared<userspaceEngine>(std::move(*e));
  };
  return parts;
}

}  // namespace tavrin::client
