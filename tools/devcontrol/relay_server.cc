#include "relay_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>
#include <unordered_map>

#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "crypto/hash.h"
#include "listen_address.h"
#include "relay_peer.h"
#include "relay_token.h"

namespace tavrin::devcontrol {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HashKey {
  size_t operator()(const relay::KeyHashBytes& h) const {
    size_t v = 0;
    for (uint8_t b : h) v = (v << 8) | b;  // already uniform: a prefix of SHA-256
    return v;
  }
};

// One event loop on one thread serves every connection: forwarding is a copy into the
// destination's queue, and writes go out in batches, so one thread keeps up with the network.
class AsioRelayServer final : public RelayServer, public RelayHub {
 public:
  AsioRelayServer(const tcp::endpoint& at, Options options, crypto::KeyPair key)
      : options_(std::move(options)), key_(key), acceptor_(io_, at) {
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    watcher_ = std::jthread([this](std::stop_token stop) { WatchStore(stop); });
  }
  ~AsioRelayServer() override {
    watcher_.request_stop();
    watcher_.join();
    io_.stop();
    thread_.join();
  }
  std::string address() const override {
    auto ep = acceptor_.local_endpoint();
    return netip::JoinHostPort(ep.address().to_string(), std::to_string(ep.port()));
  }

  const crypto::KeyPair& ServerKey() const override { return key_; }

  Status Admit(const std::string& nodeKey, const std::string& token) const override {
    if (auto ok = VerifyRelayTokenFor(token, nodeKey, std::chrono::system_clock::now(),
                                      crypto::AsBytes(options_.relay_secret));
        !ok) {
      return ok;
    }
    return Allowed(nodeKey);
  }

  Status Allowed(const std::string& nodeKey) const override {
    return options_.store->RelayAllowed(NodeIdOf(nodeKey));
  }

  void Register(const std::shared_ptr<RelayPeer>& peer) override {
    auto [it, fresh] = peers_.try_emplace(peer->hash(), peer);
    if (fresh) return;
    std::shared_ptr<RelayPeer> old = std::exchange(it->second, peer);
    old->Close("replaced by a newer connection of the node");
  }

  void Unregister(const RelayPeer* peer) override {
    auto it = peers_.find(peer->hash());
    if (it != peers_.end() && it->second.get() == peer) peers_.erase(it);
  }

  RelayPeer* Find(const relay::KeyHashBytes& hash) const override {
    auto it = peers_.find(hash);
    return it == peers_.end() ? nullptr : it->second.get();
  }

 private:
  // Every change of the mesh is checked against the connected nodes, on the loop, so a node
  // that lost its right to the relay neither sends nor receives another frame through it.
  void WatchStore(std::stop_token stop) {
    const Store& store = *options_.store;
    uint64_t seen = store.Version();
    while (!stop.stop_requested() && !store.stopped()) {
      if (!store.WaitChange(seen, std::chrono::milliseconds(200))) continue;
      seen = store.Version();
      asio::post(io_, [this] { Recheck(); });
    }
  }

  void Recheck() {
    std::vector<std::shared_ptr<RelayPeer>> refused;
    std::vector<std::string> why;
    for (const auto& [hash, peer] : peers_) {
      if (auto ok = Allowed(peer->nodeKey()); !ok) {
        refused.push_back(peer);
        why.push_back(ok.error().message());
      }
    }
    for (size_t i = 0; i < refused.size(); ++i) refused[i]->Close(why[i]);
  }

  void Accept() {
    acceptor_.async_accept([this](const boost::system::error_code& ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted) return;
      if (!ec) {
        std::make_shared<RelayPeer>(*this, std::move(socket))->Start();
      } else {
        log::Printf("[devcontrol] relay: accept: %s", ec.message());
      }
      Accept();
    });
  }

  Options options_;
  crypto::KeyPair key_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::unordered_map<relay::KeyHashBytes, std::shared_ptr<RelayPeer>, HashKey> peers_;
  std::thread thread_;
  std::jthread watcher_;
};

}  // namespace

Result<std::unique_ptr<RelayServer>> RelayServer::Start(const std::string& listen, Options options) {
  if (!options.store) return Fail(std::string("relay server: no mesh to follow"));
  auto at = ParseListenAddress("relay", listen);
  if (!at) return Fail(at.error());
  auto key = crypto::GenerateKeyPair();
  if (!key) return Fail(Errorf("relay server key: %w", key.error()));
  try {
    return std::unique_ptr<RelayServer>(
        new AsioRelayServer(tcp::endpoint(at->first, at->second), std::move(options), *key));
  } catch (const boost::system::system_error& e) {
    return Fail(Format("relay address %q: %s", listen, e.what()));
  }
}

}  // namespace tavrin::devcontrol
