// The inbound data path: datagrams from the binding, opened and written to the TUN device.
#include "wg/device_impl.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "wg/os_error.h"

namespace tavrin::wg {
namespace {

// The length of the IP packet inside a decrypted payload (padding stripped) and its source
// address; 0 when the payload holds no well-formed IP header.
size_t InnerPacket(const uint8_t* p, size_t len, const uint8_t*& src, bool& is6) {
  if (len >= 20 && (p[0] >> 4) == 4) {
    size_t total = size_t{p[2]} << 8 | p[3];
    if (total < 20 || total > len) return 0;
    src = p + 12;
    is6 = false;
    return total;
  }
  if (len >= 40 && (p[0] >> 4) == 6) {
    size_t total = (size_t{p[4]} << 8 | p[5]) + 40;
    if (total > len) return 0;
    src = p + 8;
    is6 = true;
    return total;
  }
  return 0;
}

}  // namespace

void DeviceImpl::ReceiveLoop(ReceiveFunc fn) {
  const size_t batch = std::max<size_t>(1, bind_->BatchSize());
  PacketBuffers storage(batch, kBufferSize);
  std::vector<std::span<uint8_t>> bufs = storage.Spans();
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  std::vector<std::span<uint8_t>> toTun;
  toTun.reserve(batch);
  struct Touched {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;  // held, so a freed session is never mistaken for a new one
    size_t lastPacket;
    uint64_t bytes;
    bool data;
  };
  std::vector<Touched> touched;
  touched.reserve(batch);

  for (;;) {
    auto r = fn(bufs, sizes, eps);
    if (!r) {
      if (!running_) return;  // the device closed the binding
      if (IsTransient(r.error())) {
        LogVerbose(Format("Failed to receive packets: %v", r.error()));
        std::this_thread::sleep_for(kTransientPause);
        continue;
      }
      ReportFailure(Errorf("failed to receive datagrams: %w", r.error()));
      return;
    }
    const size_t n = *r;
    toTun.clear();
    auto now = Clock::now();
    storage.Used(n, now);
    ReaderMutexLock lock(peersMu_);
    uint32_t cachedIndex = 0;
    IndexHit cached;
    for (size_t i = 0; i < n; i++) {
      uint8_t* d = bufs[i].data();
      size_t len = sizes[i];
      auto type = ClassifyMessage({d, len});
      if (!type) continue;
      if (*type != MessageType::Transport) {
        MutexLock q(queueMu_);
        if (handshakeQueue_.size() >= kHandshakeQueueSize) continue;
        HandshakeWork& w = handshakeQueue_.emplace_back();
        std::memcpy(w.data.data(), d, len);
        w.size = len;
        w.from = eps[i];
        queueCv_.notify_one();
        continue;
      }
      uint32_t index = TransportReceiver(d);
      if (index != cachedIndex || !cached.peer) {
        cached = LookupIndex(index);
        cachedIndex = index;
      }
      Keypair* kp = cached.keypair.get();
      if (!kp || now - kp->created >= timerConfig_.rejectAfterTime) continue;
      uint64_t counter = TransportCounter(d);
      if (counter >= kRejectAfterMessages) continue;
      {
        MutexLock rl(kp->receiveMu);
        if (!kp->opener.Open(counter, {d + kHeader, len - kHeader}, {}, d + kHeader) ||
            !kp->replay.Accept(counter, kRejectAfterMessages))
          continue;
      }
      Peer* peer = cached.peer.get();
      auto t = std::find_if(touched.begin(), touched.end(), [&](const Touched& x) { return x.peer.get() == peer; });
      if (t == touched.end()) t = touched.insert(touched.end(), Touched{cached.peer, cached.keypair, i, 0, false});
      if (t->keypair.get() != kp) t->keypair = cached.keypair;
      t->lastPacket = i;
      t->bytes += len;
      size_t plain = len - kHeader - kTagSize;
      if (plain == 0) continue;  // keepalive
      const uint8_t* src = nullptr;
      bool is6 = false;
      size_t ipLen = InnerPacket(d + kHeader, plain, src, is6);
      // Cryptokey routing: a peer may only send from the addresses routed to it.
      if (ipLen == 0 || allowed_.Lookup(src, is6) != peer) continue;
      t->data = true;
      toTun.emplace_back(d, kHeader + ipLen);
    }
    for (Touched& t : touched) {
      Peer& peer = *t.peer;
      peer.rxBytes += t.bytes;
      bool handshake = false;
      MutexLock pl(peer.mu);
      if (peer.next && peer.next == t.keypair) {
        // The initiator used the new session: it is confirmed and becomes current.
        if (peer.previous) DropIndex(peer.previous->localIndex);
        peer.previous = std::move(peer.current);
        peer.current = std::move(peer.next);
        peer.timers.HandshakeComplete(now);
        peer.lastHandshakeUnixNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count();
        peer.sentLastMinuteHandshake = false;
      }
      const EndpointPtr& from = eps[t.lastPacket];
      if (from && (!peer.endpoint || !peer.endpoint->SameDst(*from))) peer.endpoint = from;
      peer.timers.AnyAuthenticatedPacketReceived(now);
      peer.timers.AnyAuthenticatedPacketTraversal(now);
      if (t.data) peer.timers.DataReceived(now);
      // An initiator whose session nears its end renews it before the peer must.
      auto& cur = peer.current;
      if (cur && cur->initiator && !peer.sentLastMinuteHandshake &&
          now - cur->created >= timerConfig_.rejectAfterTime - timerConfig_.keepaliveTimeout -
                                    timerConfig_.rekeyTimeout) {
        peer.sentLastMinuteHandshake = true;
        handshake = true;
      }
      if (handshake) RequestHandshake(peer);
    }
    // Nothing of the batch is held while the next one is awaited: a peer removed or a session
    // zeroed meanwhile is freed at once.
    touched.clear();
    cached = {};
    lock.unlock();
    if (!toTun.empty()) {
      if (auto w = tun_->Write(toTun, kHeader); !w)
        LogError(Format("Failed to write packets to TUN device: %v", w.error()));
    }
  }
}

}  // namespace tavrin::wg
