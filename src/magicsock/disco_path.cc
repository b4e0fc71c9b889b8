// Disco over the shared socket and the relay: answering pings, learning direct paths from
// authenticated frames, and the maintenance loop that keeps probing.
#include <algorithm>
#include <chrono>

#include "magicsock/magic_sock.h"
#include "magicsock/maintain_schedule.h"
#include "magicsock/udp_session.h"
#include "platform/malloc_arenas.h"

namespace tavrin::magicsock {

namespace {

constexpr auto kTick = std::chrono::seconds(1);

// Disco timestamps are wall-clock: only the sender ever compares its own, so the two nodes'
// clocks need not agree.
uint64_t unixNanosNow() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

void MagicSock::handleDiscoFrame(udpSession* s, std::span<const uint8_t> frame,
                                 std::optional<netip::AddrPort> source) {
  auto hdr = parseDisco(frame);
  if (!hdr) return;
  PeerPtr peer;
  DiscoKey key;
  {
    MutexLock lock(mu_);  // the key may be derived here
    peer = peers_.peerByHash(hdr->sender);
    if (!peer || !peers_.discoKeyOf(*peer, key)) return;
  }
  if (!verifyDisco(frame, key)) return;
  Clock::time_point now = opts_.clock();
  if (source) source = netip::AddrPort{source->addr.Unmap(), source->port};

  if (hdr->type == DiscoType::Ping) {
    if (source) {
      MutexLock lock(mu_);
      // An update may have replaced or dropped the peer since the lookup.
      if (!peers_.isCurrent(peer)) return;
      peers_.setBestAddr(peer, *source, now);
    }
    sendDisco(s, peer, DiscoType::Pong, hdr->sendTime, source);
    return;
  }
  MutexLock lock(mu_);
  if (!peers_.isCurrent(peer)) return;
  if (!source) {
    peer->lastRelay = now;
    return;
  }
  peers_.setBestAddr(peer, *source, now);
  peer->rttDirect = rttFrom(hdr->echo, unixNanosNow());
  pingAnswered(*peer);
}

void MagicSock::sendDisco(udpSession* s, const PeerPtr& peer, DiscoType type, uint64_t echo,
                          std::optional<netip::AddrPort> to) {
  DiscoKey key;
  std::vector<netip::AddrPort> targets;
  std::string self;
  std::shared_ptr<RelayLink> derp;
  {
    MutexLock lock(mu_);  // the key may be derived here
    if (peers_.nodeKey().empty() || !peers_.discoKeyOf(*peer, key)) return;
    self = peers_.nodeKey();
    derp = derp_;
    if (!to) {
      // Fan-out: a copy of the candidates (distinct and bounded by the update), then the last
      // direct address; sent after the lock is gone.
      targets = peer->candidate;
      if (peer->bestAddr.IsValid() && std::ranges::find(targets, peer->bestAddr) == targets.end())
        targets.push_back(peer->bestAddr);
    }
  }
  DiscoFrame frame = encodeDisco(self, type, unixNanosNow(), echo, key);
  if (to) {
    if (s) (void)s->SendOne(frame, *to);
    return;
  }
  if (s) {
    for (const netip::AddrPort& a : targets) (void)s->SendOne(frame, a);
  }
  if (derp && derp->Connected()) (void)derp->Send(peer->nodeKey, frame);
}

void MagicSock::pingPeers(udpSession* s, const std::vector<PeerPtr>& peers) {
  for (const PeerPtr& p : peers) sendDisco(s, p, DiscoType::Ping, 0, std::nullopt);
}

void MagicSock::maintain(udpSession* s) {
  sendSTUNRequests(s);
  // Tick n falls n ticks after origin; the loop sleeps until the next one with work.
  auto origin = std::chrono::steady_clock::now();
  auto tickAt = [&](std::chrono::steady_clock::time_point t) { return static_cast<uint64_t>((t - origin) / kTick); };
  uint64_t due = 1;
  for (;;) {
    switch (s->WaitUntil(origin + due * kTick)) {
      case udpSession::Wake::Closed:
        return;
      case udpSession::Wake::NetworkChanged: {
        sendSTUNRequests(s);
        std::vector<PeerPtr> all;
        {
          MutexLock lock(mu_);
          all = peers_.allPeers();
          pingUntilAnswered(all);
        }
        pingPeers(s, all);
        due = std::min(due, tickAt(std::chrono::steady_clock::now()) + 1);
        continue;
      }
      case udpSession::Wake::PeersChanged:
        due = std::min(due, tickAt(std::chrono::steady_clock::now()) + 1);
        continue;
      case udpSession::Wake::Tick:
        break;
    }
    const uint64_t tick = due;
    // After a stall (a suspended host) the schedule restarts from now instead of catching up.
    const auto late = std::chrono::steady_clock::now() - (origin + tick * kTick);
    if (late > kTick) origin += late;
    if (stunDueAt(tick)) sendSTUNRequests(s);
    if (trimDueAt(tick)) {
      s->queue().TrimPool();
      // What a burst or a replaced connection freed stays resident between live blocks until
      // handed back; without this the daemon's memory only ever grows by such steps.
      platform::ReturnFreedMemory();
    }
    std::vector<PeerPtr> pinged;
    {
      MutexLock lock(mu_);
      Clock::time_point now = opts_.clock();
      peers_.expireStaleBestAddrClaims(now);
      const std::vector<PeerPtr> peers = peers_.allPeers();
      pinged = peersToPing(peers, tick, now);
      due = nextBusyTick(peers, tick, now);
    }
    pingPeers(s, pinged);
  }
}

}  // namespace tavrin::magicsock
