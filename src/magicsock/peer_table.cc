/*
 * Keeps the peer set of the latest map and the indexes derived from it: by node key, by key hash,
 * by the device's endpoint object, and by address claims. UpdatePeers builds every index afresh
 * and installs them together, while ChangePeers edits them in place and re-resolves only the
 * addresses it touched. setBestAddr and the expiry calls move a peer's verified claim between
 * addresses, and every change to a claim set goes through refreshAddrIndex so that ambiguous_
 * tracks which addresses currently warn. A hash collision nulls the hash slot and records the
 * sharing keys in hashSharers_, so a removal can hand the hash back to the one survivor.
 */
#include "magicsock/peer_table.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace tavrin::magicsock {

namespace {

// Node keys in log lines: the first eight characters. Keys come from the control plane, so
// control characters are masked and cannot forge a log line.
std::string shortKey(const std::string& nodeKey) {
  // A 12-character key prints as its first 8 characters, masked, plus an ellipsis; a 5-character
  // key prints whole.
  return PrintableText(nodeKey.substr(0, 8)) + (nodeKey.size() > 8 ? "…" : "");
}

// Every stored and looked-up address goes through this, so the keys in candidate, bestAddr and
// addrClaims_ compare in one form.
netip::AddrPort unmapped(const netip::AddrPort& ap) { return {ap.addr.Unmap(), ap.port}; }

}  // namespace

bool directPathValidAt(const peerState* peer, Clock::time_point now) {
  // A null peer, a missing path or a missing confirmation gives false. A path confirmed at 0s is
  // valid up to 45s but not at 45s itself; a now before lastDirect gives a negative difference and
  // counts as valid.
  return peer && peer->bestAddr.IsValid() && peer->lastDirect && now - *peer->lastDirect < kDirectPathLifetime;
}

AddrResolution resolvePeerAddrClaims(const netip::AddrPort& addr, const peerAddrClaims* claims,
                                     Clock::time_point now) {
  if (!claims) return {};
  PeerPtr verified;
  for (const PeerPtr& p : claims->best) {
    // A verified claim counts only while the peer's bestAddr is still addr and valid at now, so
    // stale entries in best are skipped here without being removed.
    if (p->bestAddr != addr || !directPathValidAt(p.get(), now)) continue;
    if (verified) return {nullptr, true};
    verified = p;
  }
  if (verified) return {verified, false};
  // With no verified claim, listings decide: for example, peers A and B both listing the address
  // resolve to none and ambiguous. If A's valid direct path is that address, A wins over any
  // number of listings.
  if (claims->candidates.size() > 1) return {nullptr, true};
  if (claims->candidates.size() == 1) return {*claims->candidates.begin(), false};
  return {};
}

PeerTable::PeerTable(Logf logf, KeyHashFunc keyHash)
    : logf_(std::move(logf)), keyHash_(std::move(keyHash)), tunnelPrefixes_{netip::MeshRange()} {}

void PeerTable::logf(const std::string& line) const {
  if (logf_) logf_(line);
}

void PeerTable::SetIdentity(const crypto::Key& privateKey, std::string nodeKey) {
  privateKey_ = privateKey;
  nodeKey_ = std::move(nodeKey);
  // Clearing discoTried makes discoKeyOf derive each key again with the new private key at its
  // next use, rather than all at once here.
  for (auto& [key, p] : peers_) {
    p->discoKey = {};
    p->hasDisco = false;
    p->discoTried = false;
  }
}

bool PeerTable::discoKeyOf(peerState& peer, DiscoKey& out) {
  // Derivation is tried once per identity: a failure leaves hasDisco false and discoTried true, so
  // an unusable key is neither retried nor logged again until SetIdentity.
  if (!peer.discoTried && privateKey_) {
    peer.discoTried = true;
    refreshDiscoKey(peer);
  }
  if (!peer.hasDisco) return false;
  out = peer.discoKey;
  return true;
}

void PeerTable::refreshDiscoKey(peerState& peer) {
  // On any failure below, discoKey and hasDisco stay as they were; SetIdentity has already cleared
  // them.
  if (!privateKey_) return;
  auto pub = decodeKey(peer.nodeKey);
  if (!pub) {
    logf(Format("peer %s has an unusable public key: %v", PrintableText(peer.nodeKey.substr(0, 8)),
                pub.error()));
    return;
  }
  auto key = sharedDiscoKey(*privateKey_, *pub);
  if (!key) {
    logf(Format("disco key for %s failed: %v", PrintableText(peer.nodeKey.substr(0, 8)), key.error()));
    return;
  }
  peer.discoKey = *key;
  peer.hasDisco = true;
}

void PeerTable::SetTunnelPrefixes(const std::vector<netip::Prefix>& prefixes, Clock::time_point now) {
  // The mesh range always comes first. A given prefix that equals it after masking is skipped, and
  // invalid prefixes are dropped.
  std::vector<netip::Prefix> next{netip::MeshRange()};
  for (const netip::Prefix& p : prefixes) {
    if (p.IsValid() && p.Masked() != netip::MeshRange()) next.push_back(p);
  }
  // Most maps route nothing new: no need to look at every peer's path.
  if (next == tunnelPrefixes_) return;
  tunnelPrefixes_ = std::move(next);
  for (auto& [key, p] : peers_) {
    // Only direct paths are checked; stored candidates inside the new prefixes remain until
    // fillCandidates runs for that peer again.
    if (!p->bestAddr.IsValid() || !insideTunnel(p->bestAddr.addr)) continue;
    logf(Format("dropping direct path %s to %s: it is now routed through the tunnel", p->bestAddr.String(),
                shortKey(p->nodeKey)));
    // An invalid address also clears lastDirect and removes the peer's verified claim.
    setBestAddr(p, {}, now);
  }
}

bool PeerTable::insideTunnel(const netip::Addr& addr) const {
  netip::Addr a = addr.Unmap();
  return std::ranges::any_of(tunnelPrefixes_, [&](const netip::Prefix& p) { return p.Contains(a); });
}

bool PeerTable::fillCandidates(peerState& state, const std::vector<std::string>& endpoints) const {
  // The list is rebuilt from scratch on each call.
  state.candidate.clear();
  for (const std::string& text : endpoints) {
    auto ap = netip::AddrPort::Parse(text);
    if (!ap || ap->port == 0) continue;
    netip::AddrPort addr = unmapped(*ap);
    if (insideTunnel(addr.addr) || std::ranges::find(state.candidate, addr) != state.candidate.end()) continue;
    // Unparsable entries, port 0, tunnel addresses and repeats are skipped before the limit check,
    // so only distinct usable addresses count. With exactly 32 usable entries the result is false;
    // a 33rd makes it true, and the rest are not read.
    if (state.candidate.size() == kMaxCandidatesPerPeer) return true;
    state.candidate.push_back(addr);
  }
  return false;
}

void PeerTable::logOverLimit(const std::string& nodeKey) const {
  logf(Format("peer %s lists more than %d endpoints; using the first %d", shortKey(nodeKey), kMaxCandidatesPerPeer,
              kMaxCandidatesPerPeer));
}

void PeerTable::UpdatePeers(const std::vector<PeerCandidates>& listed, Clock::time_point now,
                            const std::vector<std::shared_ptr<peerEndpoint>>& endpoints) {
  // Everything is built in locals and installed together at the end, so the old overLimit_,
  // hashSharers_ and ambiguous_ are still there to decide which warnings are new.
  std::map<std::string, PeerPtr> peers;
  std::map<KeyHashBytes, PeerPtr> byHash;
  std::unordered_map<const peerEndpoint*, PeerPtr> byEndpoint;
  std::map<KeyHashBytes, std::set<std::string>> hashSharers;
  std::set<std::string> overLimit;
  for (size_t i = 0; i < listed.size(); i++) {
    const PeerCandidates& peer = listed[i];
    if (peer.NodeKey.empty() || peer.NodeKey == nodeKey_) continue;
    PeerPtr state;
    // A node key listed twice reuses the state built for its first listing, and the later entry's
    // endpoints replace the candidates.
    if (auto built = peers.find(peer.NodeKey); built != peers.end()) {
      state = built->second;
    } else if (auto old = peers_.find(peer.NodeKey); old != peers_.end()) {
      state = old->second;
    } else {
      state = std::make_shared<peerState>();
      state->nodeKey = peer.NodeKey;
    }
    // Logged only when the key is cut in this update but was not cut in the previous one; the
    // insert result also keeps a duplicate listing from logging twice.
    if (fillCandidates(*state, peer.Endpoints) && overLimit.insert(peer.NodeKey).second &&
        !overLimit_.contains(peer.NodeKey)) {
      logOverLimit(peer.NodeKey);
    }
    // A kept peer's direct path is normalized to the same form as the candidates.
    state->bestAddr = unmapped(state->bestAddr);
    peers[peer.NodeKey] = state;
    // endpoints is indexed by position in listed, including skipped entries. A peer that already
    // has an endpoint keeps it.
    if (!state->endpoint && i < endpoints.size()) state->endpoint = endpoints[i];
    if (state->endpoint) byEndpoint[state->endpoint.get()] = state;

    KeyHashBytes hash = keyHash_(peer.NodeKey);
    auto [slot, fresh] = byHash.try_emplace(hash, state);
    // fresh means the first peer with this hash; the same state means a duplicate listing, not a
    // collision.
    if (fresh || slot->second == state) continue;
    auto& sharers = hashSharers[hash];
    sharers.insert(peer.NodeKey);
    // A null slot means the collision is already recorded, so only the new key joins the sharers.
    if (!slot->second) continue;
    sharers.insert(slot->second->nodeKey);
    // With a null slot, peerByHash returns none for every sharer.
    slot->second = nullptr;
    // Once per collision, and not again while it lasts across updates.
    if (!hashSharers_.contains(hash)) logHashShared();
  }

  std::map<netip::AddrPort, peerAddrClaims> claims;
  for (const auto& [key, p] : peers) {
    for (const netip::AddrPort& c : p->candidate) claims[c].candidates.insert(p);
    if (directPathValidAt(p.get(), now)) claims[p->bestAddr].best.insert(p);
  }
  std::set<netip::AddrPort> ambiguous;
  for (const auto& [addr, c] : claims) {
    // ambiguous_ still holds the previous update's set here, so an address that stays ambiguous is
    // not logged again.
    if (!resolvePeerAddrClaims(addr, &c, now).ambiguous) continue;
    ambiguous.insert(addr);
    if (!ambiguous_.contains(addr)) {
      logf(Format("endpoint %s is claimed by multiple peers; dropping unattributable traffic", addr.String()));
    }
  }

  peers_ = std::move(peers);
  peersByHash_ = std::move(byHash);
  peersByEndpoint_ = std::move(byEndpoint);
  addrClaims_ = std::move(claims);
  ambiguous_ = std::move(ambiguous);
  hashSharers_ = std::move(hashSharers);
  overLimit_ = std::move(overLimit);
}

void PeerTable::ChangePeers(const std::vector<PeerCandidates>& changed, const std::vector<std::string>& removed,
                            Clock::time_point now, const std::vector<std::shared_ptr<peerEndpoint>>& endpoints) {
  // touched collects every address whose claims changed. Each one is re-resolved once at the end,
  // so warnings reflect the final state.
  std::set<netip::AddrPort> touched;
  // Takes the peer's candidate claims off the address index.
  auto unclaim = [&](const PeerPtr& p) {
    for (const netip::AddrPort& c : p->candidate) {
      auto it = addrClaims_.find(c);
      if (it == addrClaims_.end()) continue;
      it->second.candidates.erase(p);
      // An address entry is erased once neither set names anyone, so addrClaims_ keeps no empty
      // entries.
      if (it->second.candidates.empty() && it->second.best.empty()) addrClaims_.erase(it);
      touched.insert(c);
    }
  };
  for (const std::string& key : removed) {
    auto it = peers_.find(key);
    if (it == peers_.end()) continue;
    // Held by value before the erase, because it->second is destroyed with the map node.
    const PeerPtr p = it->second;
    peers_.erase(it);
    unclaim(p);
    // The state itself keeps its bestAddr, but isCurrent no longer reports it as the table's.
    if (p->bestAddr.IsValid()) {
      if (auto claim = addrClaims_.find(p->bestAddr); claim != addrClaims_.end()) {
        claim->second.best.erase(p);
        if (claim->second.candidates.empty() && claim->second.best.empty()) addrClaims_.erase(claim);
      }
      touched.insert(p->bestAddr);
    }
    if (p->endpoint) peersByEndpoint_.erase(p->endpoint.get());
    overLimit_.erase(key);
    unclaimHash(key);
  }
  for (size_t i = 0; i < changed.size(); i++) {
    const PeerCandidates& wanted = changed[i];
    if (wanted.NodeKey.empty() || wanted.NodeKey == nodeKey_) continue;
    // A new key gets fresh state and claims its hash. An existing key keeps its state and its hash
    // slot.
    auto [slot, fresh] = peers_.try_emplace(wanted.NodeKey);
    if (fresh) {
      slot->second = std::make_shared<peerState>();
      slot->second->nodeKey = wanted.NodeKey;
      claimHash(slot->second);
    }
    const PeerPtr& p = slot->second;
    // Old candidate claims go before the new list is filled, so a dropped address loses this
    // peer's claim. The verified bestAddr claim is left alone.
    unclaim(p);
    if (!fillCandidates(*p, wanted.Endpoints)) {
      overLimit_.erase(wanted.NodeKey);
    } else if (overLimit_.insert(wanted.NodeKey).second) {
      logOverLimit(wanted.NodeKey);
    }
    for (const netip::AddrPort& c : p->candidate) {
      addrClaims_[c].candidates.insert(p);
      touched.insert(c);
    }
    // Indexed by position in changed, as in UpdatePeers.
    if (!p->endpoint && i < endpoints.size()) p->endpoint = endpoints[i];
    if (p->endpoint) peersByEndpoint_[p->endpoint.get()] = p;
  }
  for (const netip::AddrPort& addr : touched) refreshAddrIndex(addr, now);
}

void PeerTable::claimHash(const PeerPtr& peer) {
  const KeyHashBytes hash = keyHash_(peer->nodeKey);
  auto [slot, fresh] = peersByHash_.try_emplace(hash, peer);
  // Same collision handling as UpdatePeers, but against the installed maps; it logs only when a
  // collision first forms on this hash.
  if (fresh) return;
  auto& sharers = hashSharers_[hash];
  sharers.insert(peer->nodeKey);
  if (!slot->second) return;
  sharers.insert(slot->second->nodeKey);
  slot->second = nullptr;
  logHashShared();
}

void PeerTable::unclaimHash(const std::string& nodeKey) {
  const KeyHashBytes hash = keyHash_(nodeKey);
  auto slot = peersByHash_.find(hash);
  if (slot == peersByHash_.end()) return;
  auto sharing = hashSharers_.find(hash);
  // Without a sharers entry, the hash belonged to this key alone and is dropped.
  if (sharing == hashSharers_.end()) {
    peersByHash_.erase(slot);
    return;
  }
  sharing->second.erase(nodeKey);
  // For example, if A, B and C share a hash, removing C leaves {A, B} and the slot stays null.
  // Removing B then leaves {A}, so A owns the hash again and the sharers entry goes.
  if (sharing->second.size() > 1) return;
  // The one peer left owns the hash again.
  slot->second = sharing->second.empty() ? nullptr : peer(*sharing->second.begin());
  // The survivor is looked up in peers_; if it is gone as well, or the set emptied, the slot is
  // erased.
  if (!slot->second) peersByHash_.erase(slot);
  hashSharers_.erase(sharing);
}

void PeerTable::logHashShared() const {
  logf("relay/disco address hash is claimed by multiple peers; dropping unattributable traffic");
}

PeerPtr PeerTable::peerForAddr(const netip::AddrPort& source, Clock::time_point now) const {
  netip::AddrPort addr = unmapped(source);
  auto it = addrClaims_.find(addr);
  // An address with no entry resolves to none.
  return resolvePeerAddrClaims(addr, it == addrClaims_.end() ? nullptr : &it->second, now).peer;
}

PeerPtr PeerTable::peerByHash(const KeyHashBytes& hash) const {
  auto it = peersByHash_.find(hash);
  return it == peersByHash_.end() ? nullptr : it->second;
}

PeerPtr PeerTable::peer(const std::string& nodeKey) const {
  auto it = peers_.find(nodeKey);
  return it == peers_.end() ? nullptr : it->second;
}

PeerPtr PeerTable::peerFor(const peerEndpoint& ep) const {
  auto it = peersByEndpoint_.find(&ep);
  return it == peersByEndpoint_.end() ? nullptr : it->second;
}

// Compared by pointer: once a key has been removed and added again, an old PeerPtr for it is no
// longer current.
bool PeerTable::isCurrent(const PeerPtr& p) const { return p && peer(p->nodeKey) == p; }

std::vector<PeerPtr> PeerTable::allPeers() const {
  std::vector<PeerPtr> out;
  out.reserve(peers_.size());
  for (const auto& [key, p] : peers_) out.push_back(p);
  return out;
}

void PeerTable::setBestAddr(const PeerPtr& peer, netip::AddrPort addr, Clock::time_point now) {
  if (!peer) return;
  if (addr.IsValid()) {
    addr = unmapped(addr);
    if (insideTunnel(addr.addr)) {
      // A refusal leaves the current path untouched. refusedAddr only stops the log from repeating
      // for the same address; a different refused address logs again.
      if (addr == peer->refusedAddr) return;
      peer->refusedAddr = addr;
      logf(Format("not learning %s as a direct path to %s: it is routed through the tunnel", addr.String(),
                  shortKey(peer->nodeKey)));
      return;
    }
  }
  // Setting the same address again keeps its claim in place and only refreshes lastDirect.
  if (peer->bestAddr.IsValid() && peer->bestAddr != addr) removePeerAddrClaim(peer->bestAddr, peer, now);
  peer->bestAddr = addr;
  if (!addr.IsValid()) {
    peer->lastDirect.reset();
    return;
  }
  peer->lastDirect = now;
  // The sweep runs before this peer's claim is added, so other peers whose path left this address
  // or expired no longer count against it.
  expireStaleBestAddrClaimsForAddr(addr, now);
  addPeerAddrClaim(addr, peer, now);
}

void PeerTable::refreshAddrIndex(const netip::AddrPort& addr, Clock::time_point now) {
  auto it = addrClaims_.find(addr);
  // ambiguous_ is kept equal to the addresses that resolve ambiguously at now. Only an address
  // newly entering it is logged, so a warning repeats only after the address was unambiguous in
  // between.
  if (it == addrClaims_.end() || !resolvePeerAddrClaims(addr, &it->second, now).ambiguous) {
    ambiguous_.erase(addr);
    return;
  }
  if (ambiguous_.insert(addr).second) {
    logf(Format("endpoint %s is claimed by multiple peers; dropping unattributable traffic", addr.String()));
  }
}

void PeerTable::addPeerAddrClaim(const netip::AddrPort& addr, const PeerPtr& peer, Clock::time_point now) {
  addrClaims_[addr].best.insert(peer);
  refreshAddrIndex(addr, now);
}

void PeerTable::removePeerAddrClaim(const netip::AddrPort& addr, const PeerPtr& peer, Clock::time_point now) {
  auto it = addrClaims_.find(addr);
  if (it == addrClaims_.end()) return;
  it->second.best.erase(peer);
  if (it->second.best.empty() && it->second.candidates.empty()) addrClaims_.erase(it);
  refreshAddrIndex(addr, now);
}

void PeerTable::expireStaleBestAddrClaimsForAddr(const netip::AddrPort& addr, Clock::time_point now) {
  auto it = addrClaims_.find(addr);
  if (it == addrClaims_.end()) return;
  size_t removed = std::erase_if(it->second.best, [&](const PeerPtr& p) {
    return p->bestAddr != addr || !directPathValidAt(p.get(), now);
  });
  // Nothing removed means nothing to re-resolve.
  if (removed == 0) return;
  if (it->second.best.empty() && it->second.candidates.empty()) addrClaims_.erase(it);
  refreshAddrIndex(addr, now);
}

void PeerTable::expireStaleBestAddrClaims(Clock::time_point now) {
  std::vector<netip::AddrPort> addrs;
  addrs.reserve(addrClaims_.size());
  // Addresses are copied first because the per-address call may erase entries from addrClaims_.
  for (const auto& [addr, c] : addrClaims_) addrs.push_back(addr);
  for (const auto& addr : addrs) expireStaleBestAddrClaimsForAddr(addr, now);
}

}  // namespace tavrin::magicsock
