// The outbound data path: packets from the TUN device, sealed and sent per peer.
#include "wg/device_impl.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "wg/os_error.h"

namespace tavrin::wg {
namespace {

// The destination address of an IP packet; nullptr when it is not IPv4/IPv6.
const uint8_t* Destination(const uint8_t* p, size_t len, bool& is6) {
  // Reads only the version nibble and fixed offsets: the IPv4 destination is at byte 16 and the
  // IPv6 destination at byte 24. The length checks make sure the whole fixed header is there, so a
  // 20-byte packet starting 0x45 yields p + 16.
  if (len >= 20 && (p[0] >> 4) == 4) {
    is6 = false;
    return p + 16;
  }
  if (len >= 40 && (p[0] >> 4) == 6) {
    is6 = true;
    return p + 24;
  }
  return nullptr;
}

}  // namespace

// Copies the endpoint under peer.mu and sends outside it, so a slow send never blocks the data
// path. Nothing is sent while the device is down or the peer has no endpoint, and txBytes counts
// only sends that succeeded.
void DeviceImpl::SendToPeer(Peer& peer, std::span<const uint8_t> datagram) {
  EndpointPtr ep;
  {
    MutexLock lock(peer.mu);
    ep = peer.endpoint;
  }
  if (!ep || !running_) return;
  std::span<const uint8_t> one[1] = {datagram};
  if (auto st = bind_->Send(one, *ep); !st) {
    LogVerbose(Format("Failed to send handshake message: %v", st.error()));
    return;
  }
  peer.txBytes += datagram.size();
}

// Each copy keeps the header room in front and tag room behind, so FlushStaged can later seal it
// in place. The queue holds at most Peer::kMaxStaged packets and drops the oldest first.
void DeviceImpl::Stage(Peer& peer, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes) {
  MutexLock lock(peer.mu);
  for (size_t i = 0; i < packets.size(); i++) {
    std::vector<uint8_t> copy(kHeader + sizes[i] + 2 * kTagSize);
    std::memcpy(copy.data() + kHeader, packets[i].data() + kHeader, sizes[i]);
    peer.staged.push_back(std::move(copy));
    if (peer.staged.size() > Peer::kMaxStaged) peer.staged.pop_front();
  }
}

void DeviceImpl::SendTransport(Peer& peer, std::span<std::span<uint8_t>> packets,
                               std::span<size_t> sizes, bool keepalive) {
  const size_t n = packets.size();
  if (n == 0 || !running_) return;
  auto now = Clock::now();
  std::shared_ptr<Keypair> kp;
  EndpointPtr ep;
  uint64_t first = 0;
  bool rekey = false;
  {
    MutexLock lock(peer.mu);
    kp = peer.current;
    if (kp && now - kp->created >= timerConfig_.rejectAfterTime) kp.reset();
    if (kp) {
      // One fetch_add reserves n consecutive counters, so concurrent senders never share a nonce.
      // The reservation is never given back, so a session that runs out stays unusable.
      first = kp->sendCounter.fetch_add(n);
      // Written as a subtraction so that first + n cannot overflow.
      if (first >= kRejectAfterMessages || kRejectAfterMessages - first < n) kp.reset();
    }
    ep = peer.endpoint;
    if (kp) {
      // Only the initiator renews on age or count, which keeps both sides from starting handshakes
      // at once.
      rekey = kp->initiator && (now - kp->created >= timerConfig_.rekeyAfterTime ||
                                first + n >= kRekeyAfterMessages);
    }
  }
  // With no usable session, data waits in the staging queue while a handshake is requested. A
  // keepalive is not staged, since it carries nothing.
  if (!kp) {
    if (!keepalive) Stage(peer, packets, sizes);
    RequestHandshake(peer);
    return;
  }
  if (!ep) return;  // nowhere to send: dropped as on a dead link

  thread_local std::vector<std::span<const uint8_t>> datagrams;
  datagrams.clear();
  uint64_t bytes = 0;
  {
    MutexLock sealing(kp->sendMu);
    for (size_t i = 0; i < n; i++) {
      uint8_t* p = packets[i].data();
      size_t len = sizes[i];
      // Padding to a multiple of 16 hides the exact length, never beyond the MTU.
      size_t padded = (len + 15) & ~size_t{15};
      if (padded > static_cast<size_t>(mtu_)) padded = std::max(len, static_cast<size_t>(mtu_));
      std::memset(p + kHeader + len, 0, padded - len);
      // Seals in place using counter first + i as the nonce; the tag lands right after the padded
      // payload.
      kp->sealer.Seal(first + i, {p + kHeader, padded}, {}, p + kHeader);
      WriteTransportHeader(p, kp->remoteIndex, first + i);
      size_t total = kHeader + padded + kTagSize;
      datagrams.emplace_back(p, total);
      bytes += total;
    }
  }
  if (auto st = bind_->Send(datagrams, *ep); !st) {
    LogVerbose(Format("Failed to send data packets: %v", st.error()));
  }
  peer.txBytes += bytes;
  {
    MutexLock lock(peer.mu);
    peer.timers.AnyAuthenticatedPacketTraversal(now);
    peer.timers.AnyAuthenticatedPacketSent(now);
    if (!keepalive) peer.timers.DataSent(now);
  }
  if (rekey) RequestHandshake(peer);
}

// wantHandshake coalesces requests, so only the first since the control task last cleared the flag
// wakes it.
void DeviceImpl::RequestHandshake(Peer& peer) {
  if (peer.wantHandshake.exchange(true)) return;
  {
    MutexLock lock(queueMu_);
    handshakeRequested_ = true;
  }
  queueCv_.notify_one();
}

// The sizes are recovered from the layout Stage used. If there is still no session, SendTransport
// stages the packets again.
void DeviceImpl::FlushStaged(Peer& peer) {
  std::deque<std::vector<uint8_t>> staged;
  {
    MutexLock lock(peer.mu);
    staged.swap(peer.staged);
  }
  std::vector<std::span<uint8_t>> bufs;
  std::vector<size_t> sizes;
  for (auto& b : staged) {
    bufs.emplace_back(b);
    sizes.push_back(b.size() - kHeader - 2 * kTagSize);
  }
  SendTransport(peer, bufs, sizes, false);
}

// Staged data stands in for the keepalive, since any authenticated packet confirms the session.
void DeviceImpl::SendKeepalive(Peer& peer) {
  bool hasStaged;
  {
    MutexLock lock(peer.mu);
    hasStaged = !peer.staged.empty();
  }
  if (hasStaged) {
    FlushStaged(peer);
    return;
  }
  std::array<uint8_t, kHeader + 2 * kTagSize> buf{};
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  SendTransport(peer, bufs, sizes, true);
}

void DeviceImpl::TunReadLoop() {
  // The batch is capped by both sides, so one TUN read fits one binding send.
  const size_t batch = std::max<size_t>(1, std::min(tun_->BatchSize(), bind_->BatchSize()));
  PacketBuffers storage(batch, kBufferSize);
  std::vector<std::span<uint8_t>> bufs = storage.Spans();
  std::vector<size_t> sizes(batch);
  std::vector<Peer*> owner(batch);
  std::vector<std::span<uint8_t>> groupBufs;
  std::vector<size_t> groupSizes;
  groupBufs.reserve(batch);
  groupSizes.reserve(batch);
  while (!closing_) {
    auto r = tun_->Read(bufs, sizes, kHeader);
    if (!r) {
      if (closing_) break;
      if (IsTransient(r.error())) {
        LogVerbose(Format("Failed to read packets from TUN device: %v", r.error()));
        std::this_thread::sleep_for(kTransientPause);
        continue;
      }
      // Gone, broken or closed under us: nothing will be sent any more.
      ReportFailure(Errorf("failed to read from the TUN device: %w", r.error()));
      break;
    }
    // While down, reads continue so that the TUN device drains, but the packets are dropped.
    if (!running_) continue;
    const size_t n = *r;
    storage.Used(n, Clock::now());
    ReaderMutexLock lock(peersMu_);
    for (size_t i = 0; i < n; i++) {
      bool is6 = false;
      const uint8_t* dst = Destination(bufs[i].data() + kHeader, sizes[i], is6);
      owner[i] = dst ? allowed_.Lookup(dst, is6) : nullptr;
    }
    // Groups each peer's packets into one send, keeping their order. Clearing owner[j] ensures
    // each packet is sent only once.
    for (size_t i = 0; i < n; i++) {
      Peer* peer = owner[i];
      if (!peer) continue;
      groupBufs.clear();
      groupSizes.clear();
      for (size_t j = i; j < n; j++) {
        if (owner[j] != peer) continue;
        groupBufs.push_back(bufs[j]);
        groupSizes.push_back(sizes[j]);
        owner[j] = nullptr;
      }
      SendTransport(*peer, groupBufs, groupSizes, false);
    }
  }
}

}  // namespace tavrin::wg
