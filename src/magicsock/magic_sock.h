// The one UDP socket a session's WireGuard device sends and receives through. Peers are named
// by node key; per datagram the socket layer picks the path: the direct address that disco
// last confirmed, the relay, or the first candidate the control plane listed. STUN answers,
// disco frames and WireGuard datagrams share the socket and are told apart by their first
// bytes.
//
// Locks: epMu_ is never taken while mu_ is held for writing. No lock is held while sending or
// while calling the relay client.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "crypto/keys.h"
#include "magicsock/clock.h"
#include "magicsock/disco.h"
#include "magicsock/logf.h"
#include "magicsock/path_info.h"
#include "magicsock/peer_endpoint.h"
#include "magicsock/peer_table.h"
#include "magicsock/relay_link.h"
#include "magicsock/stun_lookup.h"
#include "magicsock/stun_state.h"
#include "wg/bind.h"

namespace tavrin::magicsock {

extern const Error ErrEmptyEndpoint;  // "magicsock: empty endpoint"
extern const Error ErrUnknownPeer;    // "magicsock: unknown peer"
extern const Error ErrNoPath;         // "magicsock: no path to peer"

inline constexpr size_t kBatchSize = 128;

class udpSession;

class MagicSock final : public wg::Bind {
 public:
  struct Options {
    // The clock of path validity and claim expiry; tests step it.
    std::function<Clock::time_point()> clock = Clock::now;
    // Names peers by node key; tests give one with collisions.
    PeerTable::KeyHashFunc keyHash = KeyHash;
    // Finds a STUN server's address; tests give a slow one.
    STUNLookup::ResolveFunc resolveSTUN = resolveIPv4;
  };

  // stunServers: host:port texts, possibly none (then no STUN requests go out).
  explicit MagicSock(std::vector<std::string> stunServers);
  MagicSock(std::vector<std::string> stunServers, Options options);
  // Closes the socket and waits for the relay readers, so the relay clients given to
  // SetDERPClient must be closed first. The receive functions run in their caller's thread:
  // a call still in progress must have returned first (the device joins its loops on Close).
  ~MagicSock() override;

  // The binding.
  Result<wg::BindOpenResult> Open(uint16_t port) override;
  Status Close() override;
  Status SetMark(uint32_t mark) override;
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const wg::Endpoint& ep) override;
  // The endpoint of the node key in text; the same object for the same key, always.
  Result<wg::EndpointPtr> ParseEndpoint(std::string_view text) override;
  // The peer's direct path, else its first candidate; empty when it has neither.
  std::string DumpEndpoint(const wg::Endpoint& ep) override;
  size_t BatchSize() override { return kBatchSize; }

  // Control.
  void SetIdentity(const crypto::Key& privateKey, std::string nodeKey);
  // Starts a reader for a new client; a replaced client's reader ends when it is closed.
  void SetDERPClient(std::shared_ptr<RelayLink> client);
  void SetTunnelPrefixes(const std::vector<netip::Prefix>& prefixes);
  void UpdatePeers(const std::vector<PeerCandidates>& peers);
  // UpdatePeers given as the difference from the last peer set (PeerTable::ChangePeers).
  void ChangePeers(const std::vector<PeerCandidates>& changed, const std::vector<std::string>& removed);
  // fn is called with mu_ held on some paths and must not call back into this object.
  void SetLogger(Logf fn);
  std::vector<PathInfo> PeerPaths() const;
  // Succeeds once there are peers and every one has a direct path; else ctx's error.
  Status WaitForDirectPath(const Context& ctx) const;
  // The open socket's port; 0 when closed.
  uint16_t Port() const;
  // The address the STUN server saw; none until it answered since the socket opened.
  std::optional<netip::AddrPort> PublicEndpoint() const;
  // The endpoints to report to the control plane: the public one, then each local address.
  std::vector<std::string> LocalEndpoints() const;
  // The host's network changed: ask STUN and probe every peer now rather than at the next
  // round.
  void NetworkChanged();

 private:
  // The receive function and the relay reader (receive_path.cc).
  struct receiveScratch;
  wg::ReceiveFunc makeReceiveFunc(std::shared_ptr<udpSession> s);
  Result<size_t> receive(udpSession& s, receiveScratch& sc, std::span<std::span<uint8_t>> packets,
                         std::span<size_t> sizes, std::span<wg::EndpointPtr> eps);
  size_t sortDatagrams(udpSession& s, receiveScratch& sc, size_t got, std::span<std::span<uint8_t>> packets,
                       std::span<size_t> sizes, std::span<wg::EndpointPtr> eps);
  void readDERP(std::shared_ptr<RelayLink> client);
  std::shared_ptr<peerEndpoint> endpointFor(const std::string& nodeKey);

  // Disco (disco_path.cc).
  void handleDiscoFrame(udpSession* s, std::span<const uint8_t> frame, std::optional<netip::AddrPort> source);
  void sendDisco(udpSession* s, const PeerPtr& peer, DiscoType type, uint64_t echo,
                 std::optional<netip::AddrPort> to);
  void maintain(udpSession* s);
  void pingPeers(udpSession* s, const std::vector<PeerPtr>& peers);

  // STUN (stun_client.cc).
  void sendSTUNRequests(udpSession* s);
  void sendSTUNTo(udpSession& s, const std::vector<netip::AddrPort>& servers);
  void handleSTUNResponse(std::span<const uint8_t> datagram);

  void logf(const std::string& line) const REQUIRES_SHARED(mu_);

  const Options opts_;

  mutable SharedMutex mu_;
  std::vector<std::string> stunServers_ GUARDED_BY(mu_);
  PeerTable peers_ GUARDED_BY(mu_);
  STUNState stun_ GUARDED_BY(mu_);
  std::shared_ptr<udpSession> sess_ GUARDED_BY(mu_);
  std::shared_ptr<RelayLink> derp_ GUARDED_BY(mu_);
  Logf logf_ GUARDED_BY(mu_);

  mutable SharedMutex epMu_;
  std::map<std::string, std::shared_ptr<peerEndpoint>, std::less<>> endpoints_ GUARDED_BY(epMu_);

  Mutex readersMu_;
  std::vector<std::thread> relayReaders_ GUARDED_BY(readersMu_);

  // Last, so that its thread, which calls back into this object, ends first.
  std::unique_ptr<STUNLookup> stunLookup_;
};

}  // namespace tavrin::magicsock
