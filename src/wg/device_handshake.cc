// The control task: handshake messages, cookie replies and the timers of every peer.
#include "wg/device_impl.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace tavrin::wg {
namespace {

// Timers due this close together are served by one look at every peer, so that many peers
// with busy timers cost no more than a fixed tick would.
constexpr auto kTimerCoalesce = std::chrono::milliseconds(50);
// The most initiations one peer may make us answer per second.
constexpr auto kInitiationFloodInterval = std::chrono::milliseconds(20);

}  // namespace

// Sleeps until a handshake message, a handshake request or the earliest timer deadline; an
// idle device with no timer armed does not wake at all.
void DeviceImpl::ControlLoop() {
  Clock::time_point lastLook{};
  while (!closing_) {
    HandshakeWork work;
    bool have = false, underLoad = false, requested = false;
    {
      MutexLock lock(queueMu_);
      auto ready = [&]() REQUIRES(queueMu_) {
        return closing_ || !handshakeQueue_.empty() || handshakeRequested_ || timerArmed_;
      };
      timerArmed_ = false;
      if (auto due = timerWake_.when()) {
        queueCv_.wait_until(lock, std::max(*due, lastLook + kTimerCoalesce), ready);
      } else {
        queueCv_.wait(lock, ready);
      }
      if (closing_) break;
      requested = std::exchange(handshakeRequested_, false);
      if (!handshakeQueue_.empty()) {
        auto now = Clock::now();
        if (handshakeQueue_.size() >= kHandshakeQueueSize / 8) underLoadUntil_ = now + std::chrono::seconds(1);
        underLoad = now < underLoadUntil_;
        work = std::move(handshakeQueue_.front());
        handshakeQueue_.pop_front();
        have = true;
      }
    }
    const bool running = running_;
    auto now = Clock::now();
    auto due = timerWake_.when();
    const bool look = due && *due <= now && now >= lastLook + kTimerCoalesce;
    if (!running && !look) continue;
    // Only the messages and the walk hold the peers lock: the initiations the walk finds due
    // are made after it, so a new map of thousands of peers need not wait for their crypto.
    std::vector<std::shared_ptr<Peer>> initiate;
    std::vector<TimerDue> fired;
    IdentityCopy id;
    {
      ReaderMutexLock plock(peersMu_);
      if (running && have) HandleHandshakeMessage(work, underLoad);
      if (running && requested) {
        for (auto& [key, peer] : peers_) {
          if (peer->wantHandshake.exchange(false)) initiate.push_back(peer);
        }
      }
      if (look) {
        lastLook = now;
        timerWake_.Looking();
        timerWake_.Planned(ExpireTimers(now, running, fired));
      }
      if (!initiate.empty() || !fired.empty()) CopyIdentity(id);
    }
    for (const auto& peer : initiate) SendInitiation(*peer, false, id);
    ActOnTimers(fired, id);
  }
}

std::optional<Clock::time_point> DeviceImpl::ExpireTimers(Clock::time_point now, bool act,
                                                          std::vector<TimerDue>& due) {
  std::optional<Clock::time_point> earliest;
  for (auto& [key, peer] : peers_) {
    MutexLock lock(peer->mu);
    // A device going down stops every timer; until then nothing due is acted on.
    const unsigned actions = act ? peer->timers.Expire(now) : kActionNone;
    if (actions & kActionGiveUpHandshake) peer->staged.clear();
    if ((actions & kActionNewHandshake) && peer->endpoint) peer->endpoint->ClearSrc();
    if (actions & ~kActionGiveUpHandshake) due.push_back({peer, actions});
    // Whatever acting arms later reaches the wake by itself.
    if (auto next = peer->timers.NextDeadline(); next && (!earliest || *next < *earliest)) earliest = next;
  }
  return earliest;
}

void DeviceImpl::ActOnTimers(const std::vector<TimerDue>& due, const IdentityCopy& id) {
  for (const auto& [peer, actions] : due) {
    if (actions & kActionRetransmitHandshake) SendInitiation(*peer, true, id);
    if (actions & kActionNewHandshake) SendInitiation(*peer, false, id);
    if (actions & (kActionSendKeepalive | kActionPersistentKeepalive)) SendKeepalive(*peer);
    if (actions & kActionZeroKeys) ZeroKeys(*peer);
  }
}

void DeviceImpl::CopyIdentity(IdentityCopy& out) {
  out.version = identityVersion_.load();
  out.valid = hasIdentity_;
  if (out.valid) out.identity = identity_;
}

void DeviceImpl::SendInitiation(Peer& peer, bool retry, const IdentityCopy& id) {
  if (!id.valid) return;
  auto now = Clock::now();
  std::array<uint8_t, kInitiationSize> buf;
  {
    MutexLock lock(peer.mu);
    // A peer removed or a key set since the copy: the key set has cleared this peer already
    // (or is about to), so nothing made from the old key may stay behind.
    if (peer.removed || identityVersion_.load() != id.version) return;
    if (!retry && peer.lastSentInitiation != Clock::time_point{} &&
        now - peer.lastSentInitiation < timerConfig_.rekeyTimeout)
      return;
    if (!peer.endpoint) return;
    // Worked out at the first handshake rather than when the peer is configured: a map of
    // thousands of peers would otherwise wait for one Diffie-Hellman each.
    if (IsZero(peer.handshake.staticStatic) && !peer.handshake.Precompute(id.identity)) return;
    DropIndex(peer.handshake.localIndex);
    uint32_t index = NewIndex(peer, nullptr);
    InitiationMessage m;
    if (!CreateInitiation(id.identity, peer.handshake, index, std::chrono::system_clock::now(), m)) {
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
    MutexLock lock(peer->mu);
    if (peer->lastConsumedInitiation != Clock::time_point{} &&
        now - peer->lastConsumedInitiation < kInitiationFloodInterval)
      return;
    // Accepting replaces the handshake: an initiation of ours still in flight (both sides
    // started at once) is answered no more, and its index must not outlive it.
    const uint32_t superseded = peer->handshake.localIndex;
    if (IsZero(peer->handshake.staticStatic)) (void)peer->handshake.Precompute(identity_);
    if (!AcceptInitiation(peer->handshake, consumed)) {
      LogVerbose("Dropped replayed or forged handshake initiation");
      return;
    }
    DropIndex(superseded);
    peer->handshake.localIndex = 0;
    peer->lastConsumedInitiation = now;
    uint32_t index = NewIndex(*peer, nullptr);
    ResponseMessage resp;
    if (!CreateResponse(peer->handshake, index, resp)) {
      DropIndex(index);
      peer->handshake.Clear();
      return;
    }
    const uint32_t remoteIndex = peer->handshake.remoteIndex;
    SessionKeys keys = DeriveSessionKeys(peer->handshake, false);
    auto kp = std::make_shared<Keypair>(keys);
    SecureZero(keys.send);
    SecureZero(keys.receive);
    kp->localIndex = index;
    kp->remoteIndex = remoteIndex;
    kp->created = now;
    kp->initiator = false;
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
  IndexHit entry = LookupIndex(m.receiver);
  if (!entry.peer || entry.keypair) return;
  Peer& peer = *entry.peer;
  {
    MutexLock lock(peer.mu);
    if (!ConsumeResponse(identity_, peer.handshake, m)) {
      LogVerbose("Dropped handshake response that did not match our initiation");
      return;
    }
    const uint32_t localIndex = peer.handshake.localIndex, remoteIndex = peer.handshake.remoteIndex;
    SessionKeys keys = DeriveSessionKeys(peer.handshake, true);
    auto kp = std::make_shared<Keypair>(keys);
    SecureZero(keys.send);
    SecureZero(keys.receive);
    kp->localIndex = localIndex;
    kp->remoteIndex = remoteIndex;
    kp->created = now;
    kp->initiator = true;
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
  IndexHit entry = LookupIndex(m.receiver);
  if (!entry.peer) return;
  entry.peer->cookies.ConsumeReply(m, Clock::now());
}

}  // namespace tavrin::wg
