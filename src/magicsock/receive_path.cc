// The receive side: the receive function the WireGuard device calls, which reads the socket
// in the device's thread and sorts each batch into STUN, disco and WireGuard datagrams, and
// the relay reader, which hands relayed datagrams over through the bounded queue.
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

// Moves waiting relayed datagrams into the device's buffers; returns how many.
size_t takeRelayed(InboundQueue& q, std::vector<Inbound>& taken, std::span<std::span<uint8_t>> packets,
                   std::span<size_t> sizes, std::span<wg::EndpointPtr> eps) {
  std::span<Inbound> items(taken.data(), packets.size());
  size_t got = q.TryTake(items);
  if (got == 0) return 0;
  for (size_t i = 0; i < got; i++) {
    size_t len = std::min(items[i].length, packets[i].size());
    std::memcpy(packets[i].data(), items[i].buf.data(), len);
    sizes[i] = len;
    eps[i] = std::move(items[i].peer);
  }
  q.Recycle(items.first(got));
  return got;
}

}  // namespace

// What one receive function keeps between calls, so steady reception allocates nothing.
struct MagicSock::receiveScratch {
  wg::RecvBatch batch{kBatchSize};
  std::vector<Inbound> relayed = std::vector<Inbound>(kBatchSize);
  std::vector<netip::AddrPort> sources = std::vector<netip::AddrPort>(kBatchSize);
  std::vector<size_t> wireguard = std::vector<size_t>(kBatchSize);
  std::vector<std::shared_ptr<peerEndpoint>> owners = std::vector<std::shared_ptr<peerEndpoint>>(kBatchSize);
};

wg::ReceiveFunc MagicSock::makeReceiveFunc(std::shared_ptr<udpSession> s) {
  auto scratch = std::make_shared<receiveScratch>();
  // Once the session closed the function returns before touching this object, so a device
  // that calls it after Close never reaches a destroyed socket layer.
  return [this, s, scratch](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                            std::span<wg::EndpointPtr> eps) -> Result<size_t> {
    return receive(*s, *scratch, packets, sizes, eps);
  };
}

Result<size_t> MagicSock::receive(udpSession& s, receiveScratch& sc, std::span<std::span<uint8_t>> packets,
                                  std::span<size_t> sizes, std::span<wg::EndpointPtr> eps) {
  const size_t n = std::min({packets.size(), sizes.size(), eps.size(), kBatchSize});
  if (n == 0) return 0;
  for (;;) {
    if (s.Closing()) return Fail(wg::ErrNetClosed);
    // Relayed datagrams first, so a socket kept busy by a bulk transfer never holds them back.
    size_t out = takeRelayed(s.queue(), sc.relayed, packets.first(n), sizes, eps);
    size_t read = 0;
    if (out < n) {
      auto got = sc.batch.Read(s.fd(), packets.subspan(out, n - out), /*wait=*/false);
      if (!got) {
        if (s.Closing()) return Fail(wg::ErrNetClosed);
        if (out > 0) return out;  // the error, if it lasts, comes back at the next call
        return Fail(got.error());
      }
      read = *got;
      out += sortDatagrams(s, sc, read, packets.subspan(out), sizes.subspan(out), eps.subspan(out));
    }
    if (out > 0) return out;
    // Sleeps only on an empty socket: after a batch that held nothing for the device (STUN,
    // disco, strangers) the next read may find more at once.
    if (read == 0) s.WaitReadable();
  }
}

size_t MagicSock::sortDatagrams(udpSession& s, receiveScratch& sc, size_t got,
                                std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                                std::span<wg::EndpointPtr> eps) {
  size_t wireguard = 0;
  for (size_t i = 0; i < got; i++) {
    std::span<const uint8_t> data(packets[i].data(), sc.batch.Length(i));
    wg::SockAddr from;
    from.SetRaw(sc.batch.Source(i));  // unmaps
    sc.sources[i] = from.AddrPort();
    // STUN and disco are rare and answered here; no lock is held while a pong goes out.
    if (isSTUNMessage(data)) {
      handleSTUNResponse(data);
    } else if (isDiscoFrame(data)) {
      handleDiscoFrame(&s, data, sc.sources[i]);
    } else {
      sc.wireguard[wireguard++] = i;
    }
  }
  if (wireguard == 0) return 0;
  std::span<const size_t> picked(sc.wireguard.data(), wireguard);

  // One consistent view of the claims for the whole batch; a run from one sender (the usual
  // bulk transfer) is resolved once.
  {
    ReaderMutexLock lock(mu_);
    Clock::time_point now = opts_.clock();
    const netip::AddrPort* last = nullptr;
    PeerPtr lastOwner;
    for (size_t i : picked) {
      if (!last || *last != sc.sources[i]) {
        lastOwner = peers_.peerForAddr(sc.sources[i], now);
        last = &sc.sources[i];
      }
      // The peer's endpoint, found through the peer itself; usually the one this slot held for
      // the last batch, so no reference count moves.
      const peerEndpoint* ep = lastOwner ? lastOwner->endpoint.get() : nullptr;
      if (sc.owners[i].get() != ep) sc.owners[i] = lastOwner ? lastOwner->endpoint : nullptr;
    }
  }
  // Delivered datagrams close ranks at the front; those of unknown or ambiguous senders drop.
  size_t out = 0;
  for (size_t i : picked) {
    const std::shared_ptr<peerEndpoint>& ep = sc.owners[i];
    if (!ep) continue;
    size_t len = std::min(sc.batch.Length(i), packets[out].size());
    if (out != i) std::memcpy(packets[out].data(), packets[i].data(), len);
    sizes[out] = len;
    // Usually the same endpoint as the last call's: no reference count traffic then.
    if (eps[out].get() != ep.get()) eps[out] = ep;
    out++;
  }
  return out;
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
    std::shared_ptr<peerEndpoint> ep;
    std::shared_ptr<udpSession> s;
    {
      ReaderMutexLock lock(mu_);
      peer = peers_.peerByHash(from);
      if (peer) ep = peer->endpoint;
      s = sess_;
    }
    if (!peer || !ep || !s) continue;
    if (isDiscoFrame(packet)) {
      handleDiscoFrame(s.get(), packet, std::nullopt);
      continue;
    }
    {
      MutexLock lock(mu_);
      peer->lastRelay = opts_.clock();
    }
    s->queue().OfferCopy(packet, ep);
  }
}

}  // namespace tavrin::magicsock
