// The pieces a control session builds and drives: the WireGuard engine with its packet filter,
// the UDP socket layer under it and the relay client. The session sees them only through these
// interfaces, so each can be replaced (by a fuller implementation, or by a fake in a unit test)
// without touching the session.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "engine/config_text.h"
#include "engine/status_dump.h"
#include "filter/rule.h"
#include "magicsock/path_info.h"
#include "magicsock/peer_table.h"
#include "magicsock/relay_link.h"
#include "wg/bind.h"

namespace tavrin::client {

using PrivateKey = std::array<uint8_t, 32>;

// A peer as the socket layer needs it: its node key and its candidate endpoints (host:port).
using PeerCandidates = magicsock::PeerCandidates;
// What the socket layer knows of the path to one peer.
using PathInfo = magicsock::PathInfo;

// The WireGuard engine of one session.
class WireGuardEngine {
 public:
  virtual ~WireGuardEngine() = default;
  // The TUN interface's name as the device reports it.
  virtual std::string Name() const = 0;
  virtual Status SetPrivateKey(std::string_view keyHex) = 0;
  virtual Status SetListenPort(int port) = 0;
  // Replaces the whole peer set.
  virtual Status ApplyNetmap(const std::vector<engine::PeerConfig>& peers) = 0;
  // The same given as the difference from the last peer set: peers added or changed, and the
  // keys of those removed.
  virtual Status ApplyPeerChanges(const std::vector<engine::PeerConfig>& changed,
                                  const std::vector<std::string>& removed) = 0;
  // Per-peer handshake time and byte counts, in the device's order.
  virtual Result<std::vector<engine::PeerStatus>> PeerStatus() = 0;
  // The inbound packet filter's policy.
  virtual void SetFilterPolicy(std::span<const filter::FilterRule> rules, bool enforced) = 0;
  // Inbound packets the filter refused since the engine was made.
  virtual uint64_t FilterDropped() const = 0;
  // fn learns, once and from the engine's own thread, that the device failed for good (its TUN
  // device or socket broke); at once when it already has. fn must not close the engine.
  virtual void OnFailure(std::function<void(const Error&)> fn) = 0;
  virtual Status Close() = 0;
};

// The relay client of one session: also the packet pipe the socket layer sends through and
// reads from.
class RelayClient : public magicsock::RelayLink {
 public:
  // Keeps the relay connection up until ctx is cancelled.
  virtual void Run(const Context& ctx) = 0;
  virtual void SetMembershipToken(const std::string& token) = 0;
  // The host's network changed: check the relay connection now rather than when it next fails.
  virtual void NetworkChanged() {}
  virtual Status Close() = 0;
};

// The UDP socket layer the engine sends its datagrams through. The engine names each peer by
// its node key; the layer picks the path per datagram.
class SocketLayer {
 public:
  virtual ~SocketLayer() = default;
  // The datagram binding handed to the engine.
  virtual std::shared_ptr<wg::Bind> Binding() = 0;
  // Destinations routed through the tunnel besides the mesh range: never a direct path.
  virtual void SetTunnelPrefixes(const std::vector<netip::Prefix>& prefixes) = 0;
  virtual void UpdatePeers(const std::vector<PeerCandidates>& peers) = 0;
  // The same given as the difference from the last peer set (node keys of the removed peers).
  virtual void ChangePeers(const std::vector<PeerCandidates>& changed, const std::vector<std::string>& removed) = 0;
  // This node's endpoint candidates as host:port texts, possibly none.
  virtual std::vector<std::string> LocalEndpoints() = 0;
  // The address the STUN server saw this node's socket at; none until it answered.
  virtual std::optional<netip::AddrPort> PublicEndpoint() const = 0;
  // The open socket's port; 0 when closed.
  virtual uint16_t Port() const = 0;
  // Relay fallback for peers without a direct path.
  virtual void SetRelay(std::shared_ptr<magicsock::RelayLink> relay) = 0;
  // One report per peer whose path the layer tracks.
  virtual std::vector<PathInfo> PeerPaths() const = 0;
  // The host's network changed: learn this node's public endpoint again and probe every peer's
  // path now (the socket is bound to the wildcard address, so it needs no rebinding).
  virtual void NetworkChanged() = 0;
  virtual Status Close() = 0;
};

// How a session makes its pieces.
struct SessionParts {
  // stun: the STUN servers (host:port), possibly none; the identity is the node's.
  std::function<Result<std::shared_ptr<SocketLayer>>(std::vector<std::string> stun, const PrivateKey& key,
                                                     const std::string& nodeKey)>
      newSocket;
  std::function<Result<std::shared_ptr<WireGuardEngine>>(const std::string& iface, int mtu, SocketLayer& sock)>
      newEngine;
  // Empty when this build has no relay client.
  std::function<Result<std::shared_ptr<RelayClient>>(const std::string& relayAddr, const std::string& nodeKey,
                                                     const std::string& token, const PrivateKey& key)>
      newRelay;
};

// The parts of this build: the user-space WireGuard engine on a TUN interface over the
// socket layer (STUN, disco, direct paths) and the relay client.
SessionParts DefaultSessionParts();

}  // namespace tavrin::client
