// The socket layer's peer bookkeeping: the peers of the last network map with their direct
// paths, the index by key hash (how relayed packets and disco frames name their sender), the
// prefixes routed through the tunnel (never candidates, never direct paths), and the address
// claims that attribute an incoming datagram to a peer by its source address alone.
//
// Not locked itself: the socket layer holds its lock for writing around every call here that
// changes something, for reading around the others, and reads or writes a peerState's fields
// only under that lock. Times come from the caller, on the monotonic clock.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/netip.h"
#include "crypto/keys.h"
#include "magicsock/clock.h"
#include "magicsock/disco.h"
#include "magicsock/key_hash.h"
#include "magicsock/logf.h"
#include "magicsock/peer_endpoint.h"

namespace tavrin::magicsock {

// A direct path stays usable this long after its last confirmation.
inline constexpr auto kDirectPathLifetime = std::chrono::seconds(45);

// Every candidate costs every other node a ping a round, and the fan-out scales with the list:
// a peer listing more gets only its first ones used. Far above what a host has addresses for.
inline constexpr size_t kMaxCandidatesPerPeer = 32;

// A peer as the network map gives it: its node key and candidate endpoints (host:port texts).
struct PeerCandidates {
  std::string NodeKey;
  std::vector<std::string> Endpoints;
};

struct peerState {
  std::string nodeKey;
  // The device's handle of the peer (one object per node key, for good); none in tests that
  // give the table no endpoints.
  std::shared_ptr<peerEndpoint> endpoint;
  DiscoKey discoKey{};
  bool hasDisco = false;    // discoKey holds the key
  bool discoTried = false;  // derived (or found underivable) since the identity was set
  std::vector<netip::AddrPort> candidate;  // unmapped, distinct, usable, map order, bounded
  netip::AddrPort bestAddr;                // the direct path; invalid when none
  std::optional<Clock::time_point> lastDirect;
  std::chrono::nanoseconds rttDirect{0};
  std::optional<Clock::time_point> lastRelay;
  netip::AddrPort refusedAddr;  // last direct path refused as tunnel-routed, logged once
  unsigned unansweredPingRounds = 0;  // fast-rate ping rounds left until a direct pong answers
};
using PeerPtr = std::shared_ptr<peerState>;

// Confirmed less than 45 seconds before now (or after it, should now come from behind).
bool directPathValidAt(const peerState* peer, Clock::time_point now);

// Who claims an address: peers listing it as a candidate, and peers whose direct path it is.
struct peerAddrClaims {
  std::set<PeerPtr> candidates;
  std::set<PeerPtr> best;
};

// The peer an address belongs to, or none; ambiguous when several peers have an equal claim.
struct AddrResolution {
  PeerPtr peer;
  bool ambiguous = false;
};
AddrResolution resolvePeerAddrClaims(const netip::AddrPort& addr, const peerAddrClaims* claims,
                                     Clock::time_point now);

class PeerTable {
 public:
  using KeyHashFunc = std::function<KeyHashBytes(std::string_view nodeKey)>;

  // keyHash names peers by their node keys; tests give one with collisions.
  explicit PeerTable(Logf logf, KeyHashFunc keyHash = KeyHash);

  void SetLogger(Logf logf) { logf_ = std::move(logf); }

  // Our identity; every peer's disco key is derived again at its next use.
  void SetIdentity(const crypto::Key& privateKey, std::string nodeKey);
  // The peer's disco key, derived at its first use rather than when the peer is listed, so a
  // map of thousands of peers waits for no key agreements; false while there is none (no
  // identity yet, an unusable node key, logged once).
  bool discoKeyOf(peerState& peer, DiscoKey& out);
  const std::string& nodeKey() const { return nodeKey_; }

  // The mesh range followed by the given prefixes (valid ones, the mesh range once); a
  // direct path now inside them is dropped with a log line.
  void SetTunnelPrefixes(const std::vector<netip::Prefix>& prefixes, Clock::time_point now);
  bool insideTunnel(const netip::Addr& addr) const;

  // Replaces the peer set. Peers that stay keep their state (direct path, disco key, times);
  // the others are forgotten. Every table is built afresh and installed at once. Candidates
  // are kept once each, without port 0 or tunnel addresses, at most kMaxCandidatesPerPeer;
  // a longer list is logged once while it lasts. endpoints, when given, holds the device's
  // endpoint of each listed peer, in the same order: a new peer takes its own.
  void UpdatePeers(const std::vector<PeerCandidates>& listed, Clock::time_point now,
                   const std::vector<std::shared_ptr<peerEndpoint>>& endpoints = {});

  // The same as UpdatePeers with the listed peers' difference from the table's: the peers
  // added or changed, and the node keys of those removed; costs what changed. endpoints, when
  // given, holds the device's endpoint of each changed peer, in the same order.
  void ChangePeers(const std::vector<PeerCandidates>& changed, const std::vector<std::string>& removed,
                   Clock::time_point now, const std::vector<std::shared_ptr<peerEndpoint>>& endpoints = {});

  // The peer an incoming datagram's source address belongs to at now: a valid verified
  // direct path outranks candidate listings; ambiguity yields none.
  PeerPtr peerForAddr(const netip::AddrPort& source, Clock::time_point now) const;
  // The sender of a relayed packet or disco frame; none when unknown or shared by two peers.
  PeerPtr peerByHash(const KeyHashBytes& hash) const;
  PeerPtr peer(const std::string& nodeKey) const;
  // The peer the device sends to through ep: found by the endpoint object, no key compared.
  PeerPtr peerFor(const peerEndpoint& ep) const;
  // Still the state the table holds for its node key (an update may have replaced it).
  bool isCurrent(const PeerPtr& peer) const;
  std::vector<PeerPtr> allPeers() const;

  // Records addr (invalid: none) as the peer's direct path at now, moving its verified claim.
  // A tunnel-routed address is refused, logged once per address.
  void setBestAddr(const PeerPtr& peer, netip::AddrPort addr, Clock::time_point now);
  // Drops verified claims whose path moved or went stale; the maintenance tick calls it.
  void expireStaleBestAddrClaims(Clock::time_point now);

 private:
  void refreshDiscoKey(peerState& peer);
  // Sets the peer's candidates from the endpoint texts; true when the list was cut.
  bool fillCandidates(peerState& state, const std::vector<std::string>& endpoints) const;
  void logOverLimit(const std::string& nodeKey) const;
  void claimHash(const PeerPtr& peer);
  void unclaimHash(const std::string& nodeKey);
  void logHashShared() const;
  void refreshAddrIndex(const netip::AddrPort& addr, Clock::time_point now);
  void addPeerAddrClaim(const netip::AddrPort& addr, const PeerPtr& peer, Clock::time_point now);
  void removePeerAddrClaim(const netip::AddrPort& addr, const PeerPtr& peer, Clock::time_point now);
  void expireStaleBestAddrClaimsForAddr(const netip::AddrPort& addr, Clock::time_point now);
  void logf(const std::string& line) const;

  Logf logf_;
  KeyHashFunc keyHash_;
  std::optional<crypto::Key> privateKey_;
  std::string nodeKey_;
  std::vector<netip::Prefix> tunnelPrefixes_;
  std::map<std::string, PeerPtr> peers_;
  std::map<KeyHashBytes, PeerPtr> peersByHash_;  // null: shared by several peers
  std::unordered_map<const peerEndpoint*, PeerPtr> peersByEndpoint_;
  std::map<netip::AddrPort, peerAddrClaims> addrClaims_;
  std::set<netip::AddrPort> ambiguous_;     // warned about, until unambiguous again
  // The node keys behind each hash several peers share (their slot is null), so that a
  // removal knows who is left; a collision is logged once while it lasts.
  std::map<KeyHashBytes, std::set<std::string>> hashSharers_;
  std::set<std::string> overLimit_;         // peers whose list was cut, logged until it fits
};

}  // namespace tavrin::magicsock
