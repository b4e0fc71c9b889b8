// The device's lifecycle, its session indices and its peers.
#include "wg/device_impl.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/thread_name.h"

namespace tavrin::wg {

std::unique_ptr<Device> Device::Create(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind,
                                       Logger logger, const TimerConfig& timers) {
  return std::make_unique<DeviceImpl>(std::move(tun), std::move(bind), std::move(logger), timers);
}

// The TUN-read and control threads start here, before Up, and run until Close joins them. mtu_
// keeps its initial value when the TUN device reports no positive MTU.
DeviceImpl::DeviceImpl(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
                       const TimerConfig& timers)
    : tun_(std::move(tun)), bind_(std::move(bind)), logger_(std::move(logger)), timerConfig_(timers) {
  if (auto mtu = tun_->MTU(); mtu && *mtu > 0) mtu_ = *mtu;
  tunThread_ = std::thread([this] {
    NameThisThread("wg-tun-read");
    TunReadLoop();
  });
  controlThread_ = std::thread([this] {
    NameThisThread("wg-control");
    ControlLoop();
  });
}

// A second Close only waits for the first, so destroying an already closed device is harmless.
DeviceImpl::~DeviceImpl() { Close(); }

// Either logger sink may be empty, and then the line is dropped.
void DeviceImpl::LogError(std::string_view line) const {
  if (logger_.error) logger_.error(line);
}
void DeviceImpl::LogVerbose(std::string_view line) const {
  if (logger_.verbose) logger_.verbose(line);
}

// ---- lifecycle ----

Status DeviceImpl::Up() {
  // Refuses once Close has started, does nothing when already up, and sets up_ only if UpLocked
  // succeeds.
  MutexLock lock(configMu_);
  if (closing_) return Fail("device closed");
  if (up_) return {};
  auto st = UpLocked();
  if (st) up_ = true;
  return st;
}

Status DeviceImpl::UpLocked() {
  // A device that has reported a failure cannot be brought up again.
  if (Error failed = Failure()) return Fail(Errorf("device failed: %w", failed));
  // listenPort_ 0 lets the binding choose. The port it actually got is kept, so a later Up reuses
  // it.
  auto opened = bind_->Open(listenPort_);
  if (!opened) return Fail(Errorf("failed to open binding on port %d: %w", listenPort_, opened.error()));
  listenPort_ = opened->port;
  // A fwmark failure is logged but does not stop the device coming up.
  if (fwmark_ != 0) {
    if (auto st = bind_->SetMark(fwmark_); !st) LogError(Format("Failed to set fwmark: %v", st.error()));
  }
  // Set before the receive threads start, so their loops see the device running.
  running_ = true;
  StartReceivers(std::move(opened->receivers));
  // Peers with a persistent keepalive announce themselves at once.
  ReaderMutexLock plock(peersMu_);
  // Lock order here is peersMu_ (shared) and then the peer's mu.
  for (auto& [key, peer] : peers_) {
    bool keepalive;
    {
      MutexLock l(peer->mu);
      keepalive = peer->timers.persistentKeepalive().count() > 0;
    }
    if (keepalive) SendKeepalive(*peer);
  }
  return {};
}

void DeviceImpl::StartReceivers(std::vector<ReceiveFunc> fns) {
  for (auto& fn : fns) {
    receivers_.emplace_back([this, fn = std::move(fn)] {
      NameThisThread("wg-receive");
      ReceiveLoop(fn);
    });
  }
}

// Joining works only because DownLocked first closes the binding, which wakes receivers blocked in
// recvmmsg.
void DeviceImpl::StopReceivers() {
  for (auto& t : receivers_) t.join();
  receivers_.clear();
}

void DeviceImpl::DownLocked() {
  running_ = false;
  if (auto st = bind_->Close(); !st) LogError(Format("Failed to close binding: %v", st.error()));
  StopReceivers();
  ReaderMutexLock plock(peersMu_);
  for (auto& [key, peer] : peers_) {
    MutexLock l(peer->mu);
    peer->timers.Stop();
    // Packets waiting for a session are dropped when the device goes down.
    peer->staged.clear();
  }
}

Status DeviceImpl::Down() {
  MutexLock lock(configMu_);
  if (!up_) return {};
  DownLocked();
  up_ = false;
  return {};
}

// The first caller tears down in order: binding down, TUN closed to end its read loop, handshake
// queue cleared and the control loop woken, both threads joined, and then peers, indices, allowed
// IPs and the private key wiped. Later callers block until closed_.
void DeviceImpl::Close() {
  if (closing_.exchange(true)) {
    // Not Wait, which a failure ends early: the first Close may still be stopping the tasks.
    MutexLock lock(closeMu_);
    closedCv_.wait(lock, [this]() REQUIRES(closeMu_) { return closed_; });
    return;
  }
  {
    MutexLock lock(configMu_);
    if (up_) DownLocked();
    up_ = false;
  }
  (void)tun_->Close();
  {
    MutexLock lock(queueMu_);
    handshakeQueue_.clear();
  }
  queueCv_.notify_all();
  if (tunThread_.joinable()) tunThread_.join();
  if (controlThread_.joinable()) controlThread_.join();
  {
    MutexLock plock(peersMu_);
    for (auto& [key, peer] : peers_) {
      MutexLock l(peer->mu);
      ClearSessions(*peer);
    }
    peers_.clear();
    {
      MutexLock ilock(indexMu_);
      indices_.clear();
    }
    allowed_.Clear();
    SecureZero(identity_.privateKey);
    hasIdentity_ = false;
  }
  {
    MutexLock lock(closeMu_);
    closed_ = true;
    // Cleared so no failure handler runs on a closed device.
    onFailure_ = nullptr;
  }
  closedCv_.notify_all();
}

// Returns on close or on the first reported failure, whichever comes first.
void DeviceImpl::Wait() {
  MutexLock lock(closeMu_);
  closedCv_.wait(lock, [this]() REQUIRES(closeMu_) { return closed_ || failure_; });
}

// A failure already recorded is delivered at once, outside closeMu_.
void DeviceImpl::SetFailureHandler(std::function<void(const Error&)> fn) {
  Error already;
  {
    MutexLock lock(closeMu_);
    onFailure_ = fn;
    already = failure_;
  }
  if (already && fn) fn(already);
}

// Only the first failure is kept. The handler runs after closeMu_ is released, so it may call
// Failure or SetFailureHandler without deadlocking.
void DeviceImpl::ReportFailure(Error err) {
  std::function<void(const Error&)> fn;
  {
    MutexLock lock(closeMu_);
    // A device being closed stops its loops with errors of its own making.
    if (closing_ || failure_) return;
    failure_ = err;
    fn = onFailure_;
  }
  closedCv_.notify_all();
  LogError(Format("Device failed: %v", err));
  if (fn) fn(err);
}

Error DeviceImpl::Failure() {
  MutexLock lock(closeMu_);
  return failure_;
}

// ---- indices ----

uint32_t DeviceImpl::NewIndex(Peer& peer, std::shared_ptr<Keypair> kp) {
  // Draws random 32-bit values until one is non-zero and unused. Zero is excluded because
  // DropIndex treats it as no index. The entry holds the peer weakly.
  MutexLock lock(indexMu_);
  for (;;) {
    uint32_t index;
    RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&index), sizeof index));
    if (index == 0 || indices_.contains(index)) continue;
    indices_[index] = IndexEntry{peer.weak_from_this(), std::move(kp)};
    return index;
  }
}

void DeviceImpl::DropIndex(uint32_t index) {
  if (index == 0) return;
  MutexLock lock(indexMu_);
  indices_.erase(index);
}

// Also removes entries whose peer no longer exists.
void DeviceImpl::DropIndicesOf(const Peer& peer) {
  MutexLock lock(indexMu_);
  std::erase_if(indices_, [&](const auto& entry) {
    std::shared_ptr<Peer> p = entry.second.peer.lock();
    return !p || p.get() == &peer;
  });
}

// Gives an empty hit when the index is unknown or its peer has expired.
DeviceImpl::IndexHit DeviceImpl::LookupIndex(uint32_t index) {
  ReaderMutexLock lock(indexMu_);
  auto it = indices_.find(index);
  if (it == indices_.end()) return {};
  std::shared_ptr<Peer> peer = it->second.peer.lock();
  if (!peer) return {};
  return {std::move(peer), it->second.keypair};
}

// Example for an initiator with current A, previous B and new C: B's index is dropped, previous
// becomes A and current becomes C. A responder's keypair replaces next instead.
void DeviceImpl::InstallKeypair(Peer& peer, std::shared_ptr<Keypair> kp) {
  {
    MutexLock lock(indexMu_);
    indices_[kp->localIndex] = IndexEntry{peer.weak_from_this(), kp};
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

// The indices of all three keypairs and of the pending handshake are dropped before they are
// cleared.
void DeviceImpl::ClearSessions(Peer& peer) {
  for (auto* kp : {&peer.current, &peer.previous, &peer.next}) {
    if (*kp) DropIndex((*kp)->localIndex);
    kp->reset();
  }
  DropIndex(peer.handshake.localIndex);
  peer.handshake.Clear();
}

void DeviceImpl::ZeroKeys(Peer& peer) {
  MutexLock lock(peer.mu);
  ClearSessions(peer);
}

std::shared_ptr<Peer> DeviceImpl::FindPeer(const Key& key) {
  auto it = peers_.find(key);
  return it == peers_.end() ? nullptr : it->second;
}

// The allowed IPs are removed first, so nothing new routes to the peer. removed is set under its
// lock, together with stopping its timers and clearing its sessions.
void DeviceImpl::RemovePeer(const Key& key) {
  auto it = peers_.find(key);
  if (it == peers_.end()) return;
  std::shared_ptr<Peer> peer = it->second;
  allowed_.RemoveValue(peer.get());
  {
    MutexLock lock(peer->mu);
    peer->removed = true;
    peer->timers.Stop();
    ClearSessions(*peer);
    peer->staged.clear();
  }
  // Whatever index a replaced handshake may have left behind goes with the peer.
  DropIndicesOf(*peer);
  peers_.erase(it);
}

// Setting the same key again returns early and keeps the sessions. Any change bumps
// identityVersion_. A zero key clears the identity without touching the cookie checker, while a
// new key re-keys it and removes any peer whose key equals our new public key.
void DeviceImpl::SetPrivateKey(const Key& key) {
  if (IsZero(key)) {
    identityVersion_.fetch_add(1);
    hasIdentity_ = false;
    SecureZero(identity_.privateKey);
    identity_.publicKey = Key{};
  } else {
    if (hasIdentity_ && ConstantTimeEqual(key, identity_.privateKey)) return;
    identityVersion_.fetch_add(1);
    identity_.privateKey = key;
    identity_.publicKey = PublicKeyOf(key);
    hasIdentity_ = true;
    // A peer cannot be ourselves.
    RemovePeer(identity_.publicKey);
    cookieChecker_.Init(identity_.publicKey);
  }
  // Each peer's static-static secret is worked out again at its next handshake.
  for (auto& [pk, peer] : peers_) {
    MutexLock lock(peer->mu);
    ClearSessions(*peer);
    SecureZero(peer->handshake.staticStatic);
  }
}

}  // namespace tavrin::wg
