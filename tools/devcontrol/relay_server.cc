/*
 * Runs the relay's TCP listener and peer registry on a single asio io_context thread. Accepted
 * sockets must fit under a global cap and a per-address cap on unfinished handshakes. Each one
 * then becomes a RelayPeer, which is given this object as its RelayHub. Registered peers are kept
 * by key hash, one per node, and a newer connection replaces and closes the older one. A second
 * thread waits for Store changes and posts Recheck onto the loop, which closes every registered
 * peer the Store no longer allows.
 */
#include "relay_server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <unordered_map>

#include "base/accept_backoff.h"
#include "base/catching.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "connection_slots.h"
#include "crypto/hash.h"
#include "listen_address.h"
#include "relay_peer.h"
#include "relay_token.h"

namespace tavrin::devcontrol {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connections that have not finished the handshake (connection_slots.h). A node's reconnection
// is one connection from its address at a time.
constexpr size_t kMaxHandshaking = 256;
constexpr size_t kMaxHandshakingPerAddress = 16;

// Hash for peers_. Each byte shifts in from the right, so with an 8-byte size_t the result is the
// last eight bytes of h, and earlier bytes drop out the top.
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
      : options_(std::move(options)),
        metrics_(options_.metrics ? *options_.metrics : own_metrics_),
        key_(key),
        acceptor_(io_, at) {
    // This is queued before the loop starts so io_.run has pending work; with none, run would
    // return at once and the thread would end.
    Accept();
    thread_ = std::thread([this] { io_.run(); });
    watcher_ = std::jthread([this](std::stop_token stop) { WatchStore(stop); });
  }
  ~AsioRelayServer() override {
    // The watcher stops first so that it posts nothing more onto a loop that is about to stop.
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

  // The token is checked first (MAC, expiry, and that it was issued to this key's node id), then
  // the Store's current decision; either failure is returned as it is.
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
    // A peer that registers stops counting as handshaking: erasing its entry destroys the slot it
    // held.
    handshaking_.erase(peer.get());
    auto [it, fresh] = peers_.try_emplace(peer->hash(), peer);
    metrics_.relay_connections = static_cast<int64_t>(peers_.size());
    if (fresh) return;
    // The newer connection goes into the map before the older one is closed, so the map never
    // holds the peer being closed.
    std::shared_ptr<RelayPeer> old = std::exchange(it->second, peer);
    old->Close("replaced by a newer connection of the node");
  }

  void Unregister(const RelayPeer* peer) override {
    auto it = peers_.find(peer->hash());
    // Only the entry that still holds this very peer is erased, so a connection replaced in
    // Register leaves without removing its successor under the same hash.
    if (it != peers_.end() && it->second.get() == peer) peers_.erase(it);
    metrics_.relay_connections = static_cast<int64_t>(peers_.size());
  }

  void Forwarded(size_t bytes) override { metrics_.relay_bytes += bytes; }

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
      // Waking at least every 200 ms lets a stop request be seen even when nothing changes; a
      // timeout just loops.
      if (!store.WaitChange(seen, std::chrono::milliseconds(200))) continue;
      seen = store.Version();
      // peers_ is used on the loop thread, so the check is posted rather than run here. Several
      // changes can fold into one Recheck, because seen jumps to the latest version.
      asio::post(io_, [this] { Recheck(); });
    }
  }

  void Recheck() {
    // Peers are closed only after the walk over peers_ ends, so nothing Close does can disturb the
    // iteration. The shared_ptr copies keep each peer alive through its Close.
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
      if (ec) {
        switch (ClassifyAcceptError(ec)) {
          case AcceptError::kTransient:
            // Transient failures wait the delay handed out by backoff_ on retry_, then accept
            // again; a cancelled timer ends the retry.
            retry_.expires_after(backoff_.Failed("accept: " + ec.message()));
            retry_.async_wait([this](const boost::system::error_code& e) {
              if (!e) Accept();
            });
            return;
          case AcceptError::kConnection:
            return Accept();
          case AcceptError::kListener: {
            log::Printf("[devcontrol] relay: accept: %s; no longer serving", ec.message());
            boost::system::error_code ignored;
            acceptor_.close(ignored);
            return;
          }
        }
      }
      backoff_.Succeeded();
      StartHandshake(std::move(socket));
      Accept();
    });
  }

  // Starts the handshake on socket unless too many are in theirs already.
  void StartHandshake(tcp::socket socket) {
    // Entries whose peer died before registering are dropped first, freeing their slots before
    // this connection asks for one.
    std::erase_if(handshaking_, [](const auto& entry) { return entry.second.peer.expired(); });
    boost::system::error_code ec;
    const tcp::endpoint from = socket.remote_endpoint(ec);
    if (ec) return;  // gone already
    // Take yields nothing once 256 connections overall, or 16 from this address, are in their
    // handshake.
    auto slot = handshake_slots_.Take(from.address());
    if (!slot) return;  // the socket closes here
    auto peer = Catching([&] { return std::make_shared<RelayPeer>(*this, std::move(socket)); });
    if (!peer) {
      log::Printf("[devcontrol] relay: connection from %s: %v", from.address().to_string(), peer.error());
      return;
    }
    // The entry holds only a weak_ptr, so a peer whose handshake fails is freed, and the next
    // prune releases its slot.
    handshaking_.insert_or_assign(peer->get(), Handshaking{*peer, std::move(*slot)});
    (*peer)->Start();
  }

  // A connection that has not proven its node yet, counted until it does or goes.
  struct Handshaking {
    std::weak_ptr<RelayPeer> peer;
    ConnectionSlots::Slot slot;
  };

  Options options_;
  Metrics own_metrics_;
  // Bound to options_.metrics when one is given, else to own_metrics_; both are declared before
  // it, so either is ready when the constructor binds it.
  Metrics& metrics_;
  crypto::KeyPair key_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_{io_};
  AcceptBackoff backoff_{"[devcontrol] relay:"};
  std::unordered_map<const RelayPeer*, Handshaking> handshaking_;
  ConnectionSlots handshake_slots_{"[devcontrol] relay:", "in their handshake", kMaxHandshaking,
                                   kMaxHandshakingPerAddress};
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
  // The acceptor's constructor binds and listens, and throws system_error if the address cannot be
  // used.
  try {
    return std::unique_ptr<RelayServer>(
        new AsioRelayServer(tcp::endpoint(at->first, at->second), std::move(options), *key));
  } catch (const boost::system::system_error& e) {
    return Fail(Format("relay address %q: %s", listen, e.what()));
  }
}

}  // namespace tavrin::devcontrol
