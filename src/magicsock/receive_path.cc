// The receive side: the socket reader that sorts each batch into STUN, disco and WireGuard
// datagrams, the relay reader, and the receive function the WireGuard device calls.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "magicsock/magic_sock.h"
#include "magicsock/stun.h"
#include "magicsock/udp_session.h"
#include "wg/udp_batch.h"

namespace tavrin::magicsock {

namespace {

// The relay client's documented end of stream, wherever it sits in the chain.
bool relayClosed(const Error& err) {
  for (Error e = err; e; e = e.cause()) {
    if (e.message() == "relay: client closed") return true;
  }
  return false;
}

constexpr auto kRelayErrorPause = std::chrono::milliseconds(100);

}  // namespace

wg::ReceiveFunc MagicSock::makeReceiveFunc(std::shared_ptr<udpSession> s) {
  auto taken = std::make_shared<std::vector<Inbound>>(kBatchSize);
  return [s, taken](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                    std::span<wg::EndpointPtr> eps) -> Result<size_t> {
    size_t n = std::min({packets.size(), sizes.size(), eps.size(), kBatchSize});
    if (n == 0) return 0;
    std::span<Inbound> items(taken->data(), n);
    size_t got = s->queue().Take(items);
    if (got == 0) return Fail(wg::ErrNetClosed);
    for (size_t i = 0; i < got; i++) {
      size_t len = std::min({items[i].length, kDatagramBufferSize, packets[i].size()});
      std::memcpy(packets[i].data(), items[i].buf->bytes.data(), len);
      sizes[i] = len;
      eps[i] = std::move(items[i].peer);
    }
    s->queue().Recycle(items.first(got));
    return got;
  };
}

void MagicSock::readUDP(udpSession* s) {
  wg::RecvBatch batch(kBatchSize);
  std::vector<BufferPtr> slots(kBatchSize);
  for (BufferPtr& b : slots) b = s->queue().Get();
  std::vector<std::span<uint8_t>> views(kBatchSize);
  std::vector<netip::AddrPort> sources(kBatchSize);
  std::vector<size_t> wireguard;
  wireguard.reserve(kBatchSize);
  std::vector<PeerPtr> owners(kBatchSize);
  std::vector<InboundQueue::Delivery> deliveries;
  deliveries.reserve(kBatchSize);

  while (!s->Closing()) {
    for (size_t i = 0; i < kBatchSize; i++) views[i] = slots[i]->bytes;
    auto got = batch.Read(s->fd(), views);
    if (s->Closing()) return;
    if (!got) continue;  // a passing error: the next read decides

    wireguard.clear();
    for (size_t i = 0; i < *got; i++) {
      std::span<const uint8_t> data(slots[i]->bytes.data(), batch.Length(i));
      wg::SockAddr from;
      from.SetRaw(batch.Source(i));  // unmaps
      sources[i] = from.AddrPort();
      if (isSTUNMessage(data)) {
        handleSTUNResponse(data);
      } else if (isDiscoFrame(data)) {
        handleDiscoFrame(s, data, sources[i]);
      } else {
        wireguard.push_back(i);
      }
    }
    if (wireguard.empty()) continue;

    // One consistent view of the claims for the whole batch; a run from one sender (the
    // usual bulk transfer) is resolved once.
    {
      std::shared_lock lock(mu_);
      Clock::time_point now = opts_.clock();
      const netip::AddrPort* last = nullptr;
      PeerPtr lastOwner;
      for (size_t i : wireguard) {
        if (!last || *last != sources[i]) {
          lastOwner = peers_.peerForAddr(sources[i], now);
          last = &sources[i];
        }
        owners[i] = lastOwner;
      }
    }
    deliveries.clear();
    const peerState* lastPeer = nullptr;
    std::shared_ptr<peerEndpoint> ep;
    for (size_t i : wireguard) {
      PeerPtr owner = std::move(owners[i]);
      if (!owner) continue;  // unknown or ambiguous sender
      if (owner.get() != lastPeer) {
        ep = endpointFor(owner->nodeKey);
        lastPeer = owner.get();
      }
      deliveries.push_back({&slots[i], batch.Length(i), ep});
    }
    if (!deliveries.empty()) s->queue().Offer(deliveries);
  }
}

void MagicSock::readDERP(std::shared_ptr<RelayLink> client) {
  std::vector<uint8_t> buf(kDatagramBufferSize);
  for (;;) {
    KeyHashBytes from;
    auto n = client->Receive(from, buf);
    if (!n) {
      if (relayClosed(n.error())) return;
      std::this_thread::sleep_for(kRelayErrorPause);
      continue;
    }
    std::span<const uint8_t> packet(buf.data(), std::min(*n, buf.size()));
    PeerPtr peer;
    std::shared_ptr<udpSession> s;
    {
      std::shared_lock lock(mu_);
      peer = peers_.peerByHash(from);
      s = sess_;
    }
    if (!peer || !s) continue;
    if (isDiscoFrame(packet)) {
      handleDiscoFrame(s.get(), packet, std::nullopt);
      continue;
    }
    {
      std::unique_lock lock(mu_);
      peer->lastRelay = opts_.clock();
    }
    s->queue().OfferCopy(packet, endpointFor(peer->nodeKey));
  }
}

}  // namespace tavrin::magicsock
