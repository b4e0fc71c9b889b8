#include "wg/device_impl.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tavrin::wg {
namespace {

constexpr size_t kHeader = kTransportHeaderSize;
// Room for the largest IP packet plus the transport header, padding and tag.
constexpr size_t kBufferSize = 65535 + kHeader + 2 * kTagSize;
constexpr auto kControlTick = std::chrono::milliseconds(50);
// The most initiations one peer may make us answer per second.
constexpr auto kInitiationFloodInterval = std::chrono::milliseconds(20);

// One loop's packet buffers in one block, left uninitialised: only the bytes packets
// actually use ever become resident.
class PacketBuffers {
 public:
  explicit PacketBuffers(size_t n) : n_(n), block_(new uint8_t[n * kBufferSize]) {}
  std::vector<std::span<uint8_t>> Spans() {
    std::vector<std::span<uint8_t>> out;
    for (size_t i = 0; i < n_; i++) out.emplace_back(block_.get() + i * kBufferSize, kBufferSize);
    return out;
  }

 private:
  size_t n_;
  std::unique_ptr<uint8_t[]> block_;
};

// The destination address of an IP packet; nullptr when it is not IPv4/IPv6.
const uint8_t* Destination(const uint8_t* p, size_t len, bool& is6) {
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

std::unique_ptr<Device> Device::Create(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind,
                                       Logger logger, const TimerConfig& timers) {
  return std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger), timers);
}

DeviceImpl::DeviceImpl(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
                       const TimerConfig& timers)
    : tun_(std::move(tun)), bind_(std::move(bind)), logger_(std::move(logger)), timerConfig_(timers) {
  if (auto mtu = tun_->MTU(); mtu && *mtu > 0) mtu_ = *mtu;
  tunThread_ = std::thread([this] { TunReadLoop(); });
  controlThread_ = std::thread([this] { ControlLoop(); });
}

DeviceImpl::~DeviceImpl() { Close(); }

void DeviceImpl::LogError(std::string_view line) const {
  if (logger_.error) logger_.error(line);
}
void DeviceImpl::LogVerbose(std::string_view line) const {
  if (logger_.verbose) logger_.verbose(line);
}

// ---- lifecycle ----

Status DeviceImpl::Up() {
  std::lock_guard lock(configMu_);
  if (closing_) return Fail("device closed");
  if (up_) return {};
  auto st = UpLocked();
  if (st) up_ = true;
  return st;
}

Status DeviceImpl::UpLocked() {
  auto opened = bind_->Open(listenPort_);
  if (!opened) return Fail(Errorf("failed to open binding on port %d: %w", listenPort_, opened.error()));
  listenPort_ = opened->port;
  if (fwmark_ != 0) {
    if (auto st = bind_->SetMark(fwmark_); !st) LogError(Format("Failed to set fwmark: %v", st.error()));
  }
  running_ = true;
  StartReceivers(std::move(opened->receivers));
  // Peers with a persistent keepalive announce themselves at once.
  std::shared_lock plock(peersMu_);
  for (auto& [key, peer] : peers_) {
    if (peer->timers.persistentKeepalive().count() > 0) SendKeepalive(*peer);
  }
  return {};
}

void DeviceImpl::StartReceivers(std::vector<ReceiveFunc> fns) {
  for (auto& fn : fns) receivers_.emplace_back([this, fn = std::move(fn)] { ReceiveLoop(fn); });
}

void DeviceImpl::StopReceivers() {
  for (auto& t : receivers_) t.join();
  receivers_.clear();
}

void DeviceImpl::DownLocked() {
  running_ = false;
  if (auto st = bind_->Close(); !st) LogError(Format("Failed to close binding: %v", st.error()));
  StopReceivers();
  std::shared_lock plock(peersMu_);
  for (auto& [key, peer] : peers_) {
    std::lock_guard l(peer->mu);
    peer->timers.Stop();
    peer->staged.clear();
  }
}

Status DeviceImpl::Down() {
  std::lock_guard lock(configMu_);
  if (!up_) return {};
  DownLocked();
  up_ = false;
  return {};
}

void DeviceImpl::Close() {
  if (closing_.exchange(true)) {
    Wait();
    return;
  }
  {
    std::lock_guard lock(configMu_);
    if (up_) DownLocked();
    up_ = false;
  }
  (void)tun_->Close();
  {
    std::lock_guard lock(queueMu_);
    handshakeQueue_.clear();
  }
  queueCv_.notify_all();
  if (tunThread_.joinable()) tunThread_.join();
  if (controlThread_.joinable()) controlThread_.join();
  {
    std::unique_lock plock(peersMu_);
    for (auto& [key, peer] : peers_) {
      std::lock_guard l(peer->mu);
      ClearSessions(*peer);
    }
    peers_.clear();
    allowed_.Clear();
    SecureZero(identity_.privateKey);
    hasIdentity_ = false;
  }
  {
    std::lock_guard lock(closeMu_);
    closed_ = true;
  }
  closedCv_.notify_all();
}

void DeviceImpl::Wait() {
  std::unique_lock lock(closeMu_);
  closedCv_.wait(lock, [this] { return closed_; });
}

// ---- indices ----

uint32_t DeviceImpl::NewIndex(Peer* peer, std::shared_ptr<Keypair> kp) {
  std::unique_lock lock(indexMu_);
  for (;;) {
    uint32_t index;
    RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&index), sizeof index));
    if (index == 0 || indices_.contains(index)) continue;
    indices_[index] = IndexEntry{peer, std::move(kp)};
    return index;
  }
}

void DeviceImpl::DropIndex(uint32_t index) {
  if (index == 0) return;
  std::unique_lock lock(indexMu_);
  indices_.erase(index);
}

DeviceImpl::IndexEntry DeviceImpl::LookupIndex(uint32_t index) {
  std::shared_lock lock(indexMu_);
  auto it = indices_.find(index);
  return it == indices_.end() ? IndexEntry{} : it->second;
}

void DeviceImpl::InstallKeypair(Peer& peer, std::shared_ptr<Keypair> kp) {
  {
    std::unique_lock lock(indexMu_);
    indices_[kp->localIndex] = IndexEntry{&peer, kp};
  }
  if (kp->initiator) {
    // The initiator may use a session at once; the one before stays for late packets.
    if (peer.previous) DropIndex(peer.previous->localIndex);
    if (peer.next) {
      DropIndex(peer.next->localIndex);
      peer.next.reset();
    }
    peer.previous = std::move(peer.current);
    peer.current = std::move(kp);
  } else {
    // The responder waits for the initiator's first packet before sending on it.
    if (peer.next) DropIndex(peer.next->localIndex);
    peer.next = std::move(kp);
  }
}

void DeviceImpl::ClearSessions(Peer& peer) {
  for (auto* kp : {&peer.current, &peer.previous, &peer.next}) {
    if (*kp) DropIndex((*kp)->localIndex);
    kp->reset();
  }
  DropIndex(peer.handshake.localIndex);
  peer.handshake.Clear();
}

void DeviceImpl::ZeroKeys(Peer& peer) {
  std::lock_guard lock(peer.mu);
  ClearSessions(peer);
}

std::shared_ptr<Peer> DeviceImpl::FindPeer(const Key& key) {
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second;
}

void DeviceImpl::RemovePeer(const Key& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  std::shared_ptr<Peer> peer = it->second;
  allowed_.RemoveValue(peer.get());
  {
    std::lock_guard lock(peer->mu);
    peer->timers.Stop();
    ClearSessions(*peer);
    peer->staged.clear();
  }
  peers_.erase(it);
}

void DeviceImpl::SetPrivateKey(const Key& key) {
  if (IsZero(key)) {
    hasIdentity_ = false;
    SecureZero(identity_.privateKey);
    identity_.publicKey = Key{};
  } else {
    if (hasIdentity_ && ConstantTimeEqual(key, identity_.privateKey)) return;
    identity_.privateKey = key;
    identity_.publicKey = PublicKeyOf(key);
    hasIdentity_ = true;
    // A peer cannot be ourselves.
    RemovePeer(identity_.publicKey);
    cookieChecker_.Init(identity_.publicKey);
  }
  for (auto& [pk, peer] : peers_) {
    std::lock_guard lock(peer->mu);
    ClearSessions(*peer);
    if (hasIdentity_) {
      peer->handshake.Precompute(identity_);
    } else {
      SecureZero(peer->handshake.staticStatic);
    }
  }
}

// ---- sending ----

void DeviceImpl::SendToPeer(Peer& peer, std::span<const uint8_t> datagram) {
  EndpointPtr ep;
  {
    std::lock_guard lock(peer.mu);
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

void DeviceImpl::Stage(Peer& peer, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes) {
  std::lock_guard lock(peer.mu);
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
    std::lock_guard lock(peer.mu);
    kp = peer.current;
    if (kp && now - kp->created >= timerConfig_.rejectAfterTime) kp.reset();
    if (kp) {
      first = kp->sendCounter.fetch_add(n);
      if (first >= kRejectAfterMessages || kRejectAfterMessages - first < n) kp.reset();
    }
    ep = peer.endpoint;
    if (kp) {
      rekey = kp->initiator && (now - kp->created >= timerConfig_.rekeyAfterTime ||
                                first + n >= kRekeyAfterMessages);
    }
  }
  if (!kp) {
    if (!keepalive) Stage(peer, packets, sizes);
    RequestHandshake(peer);
    return;
  }
  if (!ep) return;  // nowhere to send: dropped as on a dead link

  thread_local std::vector<std::span<const uint8_t>> datagrams;
  datagrams.clear();
  uint64_t bytes = 0;
  for (size_t i = 0; i < n; i++) {
    uint8_t* p = packets[i].data();
    size_t len = sizes[i];
    // Padding to a multiple of 16 hides the exact length, never beyond the MTU.
    size_t padded = (len + 15) & ~size_t{15};
    if (padded > static_cast<size_t>(mtu_)) padded = std::max(len, static_cast<size_t>(mtu_));
    std::memset(p + kHeader + len, 0, padded - len);
    AeadSeal(kp->send, first + i, {p + kHeader, padded}, {}, p + kHeader);
    WriteTransportHeader(p, kp->remoteIndex, first + i);
    size_t total = kHeader + padded + kTagSize;
    datagrams.emplace_back(p, total);
    bytes += total;
  }
  if (auto st = bind_->Send(datagrams, *ep); !st) {
    LogVerbose(Format("Failed to send data packets: %v", st.error()));
  }
  peer.txBytes += bytes;
  {
    std::lock_guard lock(peer.mu);
    peer.timers.AnyAuthenticatedPacketTraversal(now);
    peer.timers.AnyAuthenticatedPacketSent(now);
    if (!keepalive) peer.timers.DataSent(now);
  }
  if (rekey) RequestHandshake(peer);
}

void DeviceImpl::RequestHandshake(Peer& peer) {
  if (peer.wantHandshake.exchange(true)) return;
  {
    std::lock_guard lock(queueMu_);
    handshakeRequested_ = true;
  }
  queueCv_.notify_one();
}

void DeviceImpl::FlushStaged(Peer& peer) {
  std::deque<std::vector<uint8_t>> staged;
  {
    std::lock_guard lock(peer.mu);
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

void DeviceImpl::SendKeepalive(Peer& peer) {
  bool hasStaged;
  {
    std::lock_guard lock(peer.mu);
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
  const size_t batch = std::max<size_t>(1, std::min(tun_->BatchSize(), bind_->BatchSize()));
  PacketBuffers storage(batch);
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
      if (closing_ || Is(r.error(), ErrTunClosed)) break;
      LogError(Format("Failed to read packet from TUN device: %v", r.error()));
      break;
    }
    if (!running_) continue;
    const size_t n = *r;
    std::shared_lock lock(peersMu_);
    for (size_t i = 0; i < n; i++) {
      bool is6 = false;
      const uint8_t* dst = Destination(bufs[i].data() + kHeader, sizes[i], is6);
      owner[i] = dst ? allowed_.Lookup(dst, is6) : nullptr;
    }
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
  if (!closing_) {
    // The TUN device is gone: the device cannot work any more.
    std::lock_guard lock(closeMu_);
    closed_ = true;
    closedCv_.notify_all();
  }
}

// ---- receiving ----

void DeviceImpl::ReceiveLoop(ReceiveFunc fn) {
  const size_t batch = std::max<size_t>(1, bind_->BatchSize());
  PacketBuffers storage(batch);
  std::vector<std::span<uint8_t>> bufs = storage.Spans();
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
  std::vector<std::span<uint8_t>> toTun;
  toTun.reserve(batch);
  struct Touched {
    Peer* peer;
    Keypair* keypair;
    size_t lastPacket;
    uint64_t bytes;
    bool data;
  };
  std::vector<Touched> touched;
  touched.reserve(batch);

  for (;;) {
    auto r = fn(bufs, sizes, eps);
    if (!r) {
      if (Is(r.error(), ErrNetClosed) || !running_) return;
      LogVerbose(Format("Failed to receive packets: %v", r.error()));
      continue;
    }
    const size_t n = *r;
    toTun.clear();
    touched.clear();
    auto now = Clock::now();
    std::shared_lock lock(peersMu_);
    uint32_t cachedIndex = 0;
    IndexEntry cached;
    for (size_t i = 0; i < n; i++) {
      uint8_t* d = bufs[i].data();
      size_t len = sizes[i];
      auto type = ClassifyMessage({d, len});
      if (!type) continue;
      if (*type != MessageType::Transport) {
        std::lock_guard q(queueMu_);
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
      if (!AeadOpen(kp->receive, counter, {d + kHeader, len - kHeader}, {}, d + kHeader)) continue;
      {
        std::lock_guard rl(kp->replayMu);
        if (!kp->replay.Accept(counter, kRejectAfterMessages)) continue;
      }
      Peer* peer = cached.peer;
      auto t = std::find_if(touched.begin(), touched.end(), [&](const Touched& x) { return x.peer == peer; });
      if (t == touched.end()) t = touched.insert(touched.end(), Touched{peer, kp, i, 0, false});
      t->keypair = kp;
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
      std::lock_guard pl(peer.mu);
      if (peer.next && peer.next.get() == t.keypair) {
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
    lock.unlock();
    if (!toTun.empty()) {
      if (auto w = tun_->Write(toTun, kHeader); !w)
        LogError(Format("Failed to write packets to TUN device: %v", w.error()));
    }
  }
}

// ---- handshakes and timers ----

void DeviceImpl::ControlLoop() {
  auto nextTick = Clock::now() + kControlTick;
  while (!closing_) {
    HandshakeWork work;
    bool have = false, underLoad = false;
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait_until(lock, nextTick, [&] {
        return closing_ || !handshakeQueue_.empty() || handshakeRequested_;
      });
      if (closing_) break;
      handshakeRequested_ = false;
      if (!handshakeQueue_.empty()) {
        auto now = Clock::now();
        if (handshakeQueue_.size() >= kHandshakeQueueSize / 8) underLoadUntil_ = now + std::chrono::seconds(1);
        underLoad = now < underLoadUntil_;
        work = std::move(handshakeQueue_.front());
        handshakeQueue_.pop_front();
        have = true;
      }
    }
    if (!running_) continue;
    std::shared_lock plock(peersMu_);
    if (have) HandleHandshakeMessage(work, underLoad);
    for (auto& [key, peer] : peers_) {
      if (peer->wantHandshake.exchange(false)) SendInitiation(*peer, false);
    }
    auto now = Clock::now();
    if (now >= nextTick) {
      RunTimers(now);
      nextTick = now + kControlTick;
    }
  }
}

void DeviceImpl::RunTimers(Clock::time_point now) {
  for (auto& [key, peer] : peers_) {
    unsigned actions;
    {
      std::lock_guard lock(peer->mu);
      actions = peer->timers.Expire(now);
      if (actions & kActionGiveUpHandshake) peer->staged.clear();
      if ((actions & kActionNewHandshake) && peer->endpoint) peer->endpoint->ClearSrc();
    }
    if (actions & kActionRetransmitHandshake) SendInitiation(*peer, true);
    if (actions & kActionNewHandshake) SendInitiation(*peer, false);
    if (actions & (kActionSendKeepalive | kActionPersistentKeepalive)) SendKeepalive(*peer);
    if (actions & kActionZeroKeys) ZeroKeys(*peer);
  }
}

void DeviceImpl::SendInitiation(Peer& peer, bool retry) {
  if (!hasIdentity_) return;
  auto now = Clock::now();
  std::array<uint8_t, kInitiationSize> buf;
  {
    std::lock_guard lock(peer.mu);
    if (!retry && peer.lastSentInitiation != Clock::time_point{} &&
        now - peer.lastSentInitiation < timerConfig_.rekeyTimeout)
      return;
    if (!peer.endpoint || IsZero(peer.handshake.staticStatic)) return;
    DropIndex(peer.handshake.localIndex);
    uint32_t index = NewIndex(&peer, nullptr);
    InitiationMessage m;
    if (!CreateInitiation(identity_, peer.handshake, index, std::chrono::system_clock::now(), m)) {
      DropIndex(index);
      peer.handshake.Clear();
      return;
    }
    Serialize(m, buf);
    peer.cookies.AddMacs(buf, now);
    peer.lastSentInitiation = now;
    peer.timers.AnyAuthenticatedPacketTraversal(now);
    peer.timers.AnyAuthenticatedPacketSent(now);
    peer.timers.HandshakeInitiated(now, retry);
  }
  SendToPeer(peer, buf);
}

void DeviceImpl::HandleHandshakeMessage(HandshakeWork& work, bool underLoad) {
  if (!hasIdentity_) return;
  switch (*ClassifyMessage({work.data.data(), work.size})) {
    case MessageType::Initiation: HandleInitiation(work, underLoad); break;
    case MessageType::Response: HandleResponse(work, underLoad); break;
    case MessageType::CookieReply: HandleCookieReply(work); break;
    case MessageType::Transport: break;
  }
}

void DeviceImpl::SendCookieReply(HandshakeWork& work, uint32_t sender) {
  if (!work.from) return;
  Bytes msg(work.data.data(), work.size);
  std::vector<uint8_t> source = work.from->DstToBytes();
  CookieReplyMessage reply;
  cookieChecker_.CreateReply(msg, sender, source, Clock::now(), reply);
  std::array<uint8_t, kCookieReplySize> buf;
  Serialize(reply, buf);
  std::span<const uint8_t> one[1] = {buf};
  (void)bind_->Send(one, *work.from);
}

void DeviceImpl::HandleInitiation(HandshakeWork& work, bool underLoad) {
  Bytes msg(work.data.data(), work.size);
  InitiationMessage m;
  if (!ParseInitiation(msg, m) || !cookieChecker_.CheckMac1(msg)) {
    LogVerbose("Dropped handshake initiation with an invalid MAC1");
    return;
  }
  auto now = Clock::now();
  if (underLoad && !(work.from && cookieChecker_.CheckMac2(msg, work.from->DstToBytes(), now))) {
    SendCookieReply(work, m.sender);
    return;
  }
  ConsumedInitiation consumed;
  if (!OpenInitiation(identity_, m, consumed)) {
    LogVerbose("Dropped handshake initiation that did not open");
    return;
  }
  std::shared_ptr<Peer> peer = FindPeer(consumed.remoteStatic);
  if (!peer) {
    LogVerbose("Dropped handshake initiation from an unknown peer");
    return;
  }
  std::array<uint8_t, kResponseSize> buf;
  {
    std::lock_guard lock(peer->mu);
    if (peer->lastConsumedInitiation != Clock::time_point{} &&
        now - peer->lastConsumedInitiation < kInitiationFloodInterval)
      return;
    if (!AcceptInitiation(peer->handshake, consumed)) {
      LogVerbose("Dropped replayed or forged handshake initiation");
      return;
    }
    peer->lastConsumedInitiation = now;
    uint32_t index = NewIndex(peer.get(), nullptr);
    ResponseMessage resp;
    if (!CreateResponse(peer->handshake, index, resp)) {
      DropIndex(index);
      peer->handshake.Clear();
      return;
    }
    auto kp = std::make_shared<Keypair>();
    kp->localIndex = index;
    kp->remoteIndex = peer->handshake.remoteIndex;
    SessionKeys keys = DeriveSessionKeys(peer->handshake, false);
    kp->send = keys.send;
    kp->receive = keys.receive;
    kp->created = now;
    kp->initiator = false;
    SecureZero(keys.send);
    SecureZero(keys.receive);
    InstallKeypair(*peer, std::move(kp));
    if (work.from) peer->endpoint = work.from;
    Serialize(resp, buf);
    peer->cookies.AddMacs(buf, now);
    peer->timers.AnyAuthenticatedPacketReceived(now);
    peer->timers.AnyAuthenticatedPacketTraversal(now);
    peer->timers.AnyAuthenticatedPacketSent(now);
    peer->timers.SessionDerived(now);
  }
  peer->rxBytes += work.size;
  SendToPeer(*peer, buf);
}

void DeviceImpl::HandleResponse(HandshakeWork& work, bool underLoad) {
  Bytes msg(work.data.data(), work.size);
  ResponseMessage m;
  if (!ParseResponse(msg, m) || !cookieChecker_.CheckMac1(msg)) {
    LogVerbose("Dropped handshake response with an invalid MAC1");
    return;
  }
  auto now = Clock::now();
  if (underLoad && !(work.from && cookieChecker_.CheckMac2(msg, work.from->DstToBytes(), now))) {
    SendCookieReply(work, m.sender);
    return;
  }
  IndexEntry entry = LookupIndex(m.receiver);
  if (!entry.peer || entry.keypair) return;
  Peer& peer = *entry.peer;
  {
    std::lock_guard lock(peer.mu);
    if (!ConsumeResponse(identity_, peer.handshake, m)) {
      LogVerbose("Dropped handshake response that did not match our initiation");
      return;
    }
    auto kp = std::make_shared<Keypair>();
    kp->localIndex = peer.handshake.localIndex;
    kp->remoteIndex = peer.handshake.remoteIndex;
    SessionKeys keys = DeriveSessionKeys(peer.handshake, true);
    kp->send = keys.send;
    kp->receive = keys.receive;
    kp->created = now;
    kp->initiator = true;
    SecureZero(keys.send);
    SecureZero(keys.receive);
    InstallKeypair(peer, std::move(kp));
    if (work.from) peer.endpoint = work.from;
    peer.timers.AnyAuthenticatedPacketReceived(now);
    peer.timers.AnyAuthenticatedPacketTraversal(now);
    peer.timers.HandshakeComplete(now);
    peer.timers.SessionDerived(now);
    peer.sentLastMinuteHandshake = false;
    peer.lastHandshakeUnixNanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
  }
  peer.rxBytes += work.size;
  // The responder may only send once it has heard on the new session: confirm it now.
  SendKeepalive(peer);
}

void DeviceImpl::HandleCookieReply(HandshakeWork& work) {
  CookieReplyMessage m;
  if (!ParseCookieReply({work.data.data(), work.size}, m)) return;
  IndexEntry entry = LookupIndex(m.receiver);
  if (!entry.peer) return;
  entry.peer->cookies.ConsumeReply(m, Clock::now());
}

}  // namespace tavrin::wg
