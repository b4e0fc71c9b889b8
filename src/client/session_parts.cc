/*
 * Adapts a MagicSock, a DERPClient and an engine::Engine to the session's SocketLayer, RelayClient
 * and WireGuardEngine interfaces. Each adapter forwards every call to the one object it holds.
 * DefaultSessionParts fills SessionParts with three factories. newEngine needs a socket layer, so
 * newSocket runs first, and the engine takes that layer's binding. The relay reaches the socket
 * later through SetRelay. The MagicSock is shared through shared_ptr: it is both the layer's field
 * and the binding the engine holds. Each engine is owned alone by its adapter through unique_ptr.
 */
#include "client/session_parts.h"

#include "engine/engine.h"
#include "magicsock/magic_sock.h"
#include "relay/client.h"

namespace tavrin::client {

namespace {

// The socket layer: one MagicSock, handed to the engine as its binding.
class magicSocketLayer final : public SocketLayer {
 public:
  explicit magicSocketLayer(std::shared_ptr<magicsock::MagicSock> sock) : sock_(std::move(sock)) {}

  // The MagicSock itself is the binding, so the engine and this layer share one object.
  std::shared_ptr<wg::Bind> Binding() override { return sock_; }
  void SetTunnelPrefixes(const std::vector<netip::Prefix>& prefixes) override { sock_->SetTunnelPrefixes(prefixes); }
  void UpdatePeers(const std::vector<PeerCandidates>& peers) override { sock_->UpdatePeers(peers); }
  void ChangePeers(const std::vector<PeerCandidates>& changed, const std::vector<std::string>& removed) override {
    sock_->ChangePeers(changed, removed);
  }
  std::vector<std::string> LocalEndpoints() override { return sock_->LocalEndpoints(); }
  std::optional<netip::AddrPort> PublicEndpoint() const override { return sock_->PublicEndpoint(); }
  uint16_t Port() const override { return sock_->Port(); }
  // The interface's SetRelay maps onto the socket's SetDERPClient; a derpRelay fits here because
  // RelayClient derives from magicsock::RelayLink.
  void SetRelay(std::shared_ptr<magicsock::RelayLink> relay) override { sock_->SetDERPClient(std::move(relay)); }
  std::vector<PathInfo> PeerPaths() const override { return sock_->PeerPaths(); }
  void NetworkChanged() override { sock_->NetworkChanged(); }
  Status Close() override { return sock_->Close(); }

 private:
  std::shared_ptr<magicsock::MagicSock> sock_;
};

// The relay client: one DERPClient, which is also the pipe the socket layer reads from.
class derpRelay final : public RelayClient {
 public:
  // Takes shared ownership of the client, so the same DERPClient can also serve as the socket
  // layer's relay link.
  explicit derpRelay(std::shared_ptr<relay::DERPClient> c) : c_(std::move(c)) {}

  void Run(const Context& ctx) override { c_->Run(ctx); }
  void SetMembershipToken(const std::string& token) override { c_->SetMembershipToken(token); }
  void NetworkChanged() override { c_->NetworkChanged(); }
  Status Close() override { return c_->Close(); }
  Status Send(std::string_view nodeKey, std::span<const uint8_t> payload) override {
    return c_->Send(nodeKey, payload);
  }
  // from is filled with the sender's key hash, and the result is the byte count written into out.
  Result<size_t> Receive(magicsock::KeyHashBytes& from, std::span<uint8_t> out) override {
    return c_->Receive(from, out);
  }
  bool Connected() const override { return c_->Connected(); }

 private:
  std::shared_ptr<relay::DERPClient> c_;
};

class userspaceEngine final : public WireGuardEngine {
 public:
  // Sole owner of the engine; destroying the adapter destroys it.
  explicit userspaceEngine(std::unique_ptr<engine::Engine> e) : e_(std::move(e)) {}
  std::string Name() const override { return e_->Name(); }
  Status SetPrivateKey(std::string_view keyHex) override { return e_->SetPrivateKey(keyHex); }
  Status SetListenPort(int port) override { return e_->SetListenPort(port); }
  Status ApplyNetmap(const std::vector<engine::PeerConfig>& peers) override { return e_->ApplyNetmap(peers); }
  Status ApplyPeerChanges(const std::vector<engine::PeerConfig>& changed,
                          const std::vector<std::string>& removed) override {
    return e_->ApplyPeerChanges(changed, removed);
  }
  // PeerStatus is named Status on the engine.
  Result<std::vector<engine::PeerStatus>> PeerStatus() override { return e_->Status(); }
  void SetFilterPolicy(std::span<const filter::FilterRule> rules, bool enforced) override {
    e_->SetFilterPolicy(rules, enforced);
  }
  // Exposes only the dropped count from the engine's filter statistics.
  uint64_t FilterDropped() const override { return e_->FilterStats().dropped; }
  void OnFailure(std::function<void(const Error&)> fn) override { e_->OnFailure(std::move(fn)); }
  Status Close() override { return e_->Close(); }

 private:
  std::unique_ptr<engine::Engine> e_;
};

}  // namespace

SessionParts DefaultSessionParts() {
  SessionParts parts;
  parts.newSocket = [](std::vector<std::string> stun, const PrivateKey& key,
                       const std::string& nodeKey) -> Result<std::shared_ptr<SocketLayer>> {
    // The STUN list is moved into the socket, which takes ownership of it.
    auto sock = std::make_shared<magicsock::MagicSock>(std::move(stun));
    // Before the engine opens the socket: disco answers only once it knows its own keys.
    sock->SetIdentity(key, nodeKey);
    return std::make_shared<magicSocketLayer>(std::move(sock));
  };
  parts.newEngine = [](const std::string& iface, int mtu,
                       SocketLayer& sock) -> Result<std::shared_ptr<WireGuardEngine>> {
    // Built over the socket layer's binding, so the engine's datagrams pass through the MagicSock.
    auto e = engine::NewEngine(iface, mtu, sock.Binding());
    // A failed engine creation is passed up unchanged, and no adapter is built.
    if (!e) return Fail(e.error());
    return std::make_shared<userspaceEngine>(std::move(*e));
  };
  parts.newRelay = [](const std::string& relayAddr, const std::string& nodeKey, const std::string& token,
                      const PrivateKey& key) -> Result<std::shared_ptr<RelayClient>> {
    auto c = relay::NewDERPClient(relayAddr, nodeKey, token, key);
    if (!c) return Fail(c.error());
    // The relay adapter wraps the new DERPClient; a creation error is returned as it came.
    return std::make_shared<derpRelay>(std::move(*c));
  };
  return parts;
}

}  // namespace tavrin::client
