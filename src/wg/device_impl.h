// The device's internals, shared by the data path, the handshake path and UAPI.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/mutex.h"
#include "wg/allowed_ips.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/packet_buffers.h"
#include "wg/peer.h"

namespace tavrin::wg {

// How long a loop rests after a passing read error (full buffers, an ICMP error), so a
// condition that lasts a while does not spin.
inline constexpr auto kTransientPause = std::chrono::milliseconds(1);

// Transport header room in front of every packet buffer.
inline constexpr size_t kHeader = kTransportHeaderSize;
// Room for the largest IP packet plus the transport header, padding and tag.
inline constexpr size_t kBufferSize = 65535 + kHeader + 2 * kTagSize;

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::shared_ptr<Tun> tun, std::shared_ptr<Bind> bind, Logger logger,
             const TimerConfig& timers);
  ~DeviceImpl() override;

  Status Up() override;
  Status Down() override;
  void Close() override;
  void Wait() override;
  void SetFailureHandler(std::function<void(const Error&)> fn) override;
  Error Failure() override;
  Status IpcSet(std::string_view text) override;
  uint64_t ConfigVersion() override { return configVersion_.load(); }
  Result<std::string> IpcGet() override;
  std::string IpcHandle(std::string_view request) override;

 private:
  friend class IpcSetter;

  // An index names a handshake in flight (keypair empty) or a session. It neither keeps its
  // peer alive nor outlives it: RemovePeer drops every index of the peer, and a lookup that
  // races with the removal finds the peer gone.
  struct IndexEntry {
    std::weak_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
  };
  // What a lookup found: the peer (null when the index names nothing) and the session.
  struct IndexHit {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> keypair;
  };
  struct HandshakeWork {
    std::array<uint8_t, kInitiationSize> data;
    size_t size = 0;
    EndpointPtr from;
  };
  // The identity as the control task read it under the peers lock, so that the crypto of
  // initiations runs without that lock; a key set since makes the copy stale.
  struct IdentityCopy {
    StaticIdentity identity;
    uint64_t version = 0;
    bool valid = false;
    ~IdentityCopy() { SecureZero(identity.privateKey); }
  };
  // A peer whose timers fired, with what they asked for.
  struct TimerDue {
    std::shared_ptr<Peer> peer;
    unsigned actions;
  };

  Status UpLocked() REQUIRES(configMu_);
  void DownLocked() REQUIRES(configMu_);
  void StartReceivers(std::vector<ReceiveFunc> fns) REQUIRES(configMu_);
  void StopReceivers() REQUIRES(configMu_);

  // Data path.
  void TunReadLoop();
  void ReceiveLoop(ReceiveFunc fn);
  void SendTransport(Peer& peer, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                     bool keepalive);
  void Stage(Peer& peer, std::span<std::span<uint8_t>> packets, std::span<size_t> sizes);
  void SendKeepalive(Peer& peer);
  // Asks the control task to start a handshake with the peer (from the data path).
  void RequestHandshake(Peer& peer);
  void FlushStaged(Peer& peer);

  // Handshake path (the control task, which holds peersMu_ shared for each round).
  void ControlLoop();
  void HandleHandshakeMessage(HandshakeWork& work, bool underLoad) REQUIRES_SHARED(peersMu_);
  void HandleInitiation(HandshakeWork& work, bool underLoad) REQUIRES_SHARED(peersMu_);
  void HandleResponse(HandshakeWork& work, bool underLoad) REQUIRES_SHARED(peersMu_);
  void HandleCookieReply(HandshakeWork& work) REQUIRES_SHARED(peersMu_);
  void SendCookieReply(HandshakeWork& work, uint32_t sender);
  void CopyIdentity(IdentityCopy& out) REQUIRES_SHARED(peersMu_);
  void SendInitiation(Peer& peer, bool retry, const IdentityCopy& id);
  // Expires every timer due at now (when `act`) into `due`; returns the earliest deadline left.
  std::optional<Clock::time_point> ExpireTimers(Clock::time_point now, bool act, std::vector<TimerDue>& due)
      REQUIRES_SHARED(peersMu_);
  void ActOnTimers(const std::vector<TimerDue>& due, const IdentityCopy& id);
  void ZeroKeys(Peer& peer);
  void SendToPeer(Peer& peer, std::span<const uint8_t> datagram);

  // The TUN device or binding broke for good: records err, wakes Wait, tells the owner.
  void ReportFailure(Error err);

  uint32_t NewIndex(Peer& peer, std::shared_ptr<Keypair> kp);
  void DropIndex(uint32_t index);
  void DropIndicesOf(const Peer& peer);
  IndexHit LookupIndex(uint32_t index);
  void InstallKeypair(Peer& peer, std::shared_ptr<Keypair> kp) REQUIRES(peer.mu);
  void ClearSessions(Peer& peer) REQUIRES(peer.mu);
  std::shared_ptr<Peer> FindPeer(const Key& key) REQUIRES_SHARED(peersMu_);
  void RemovePeer(const Key& key) REQUIRES(peersMu_);
  void SetPrivateKey(const Key& key) REQUIRES(peersMu_);

  void LogError(std::string_view line) const;
  void LogVerbose(std::string_view line) const;

  std::shared_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  Logger logger_;
  TimerConfig timerConfig_;
  int mtu_ = 1420;

  // Serialises configuration (UAPI) and up/down.
  Mutex configMu_;
  bool up_ GUARDED_BY(configMu_) = false;
  uint16_t listenPort_ GUARDED_BY(configMu_) = 0;
  uint32_t fwmark_ GUARDED_BY(configMu_) = 0;
  std::atomic<uint64_t> configVersion_{0};
  std::atomic<bool> running_{false};  // up and the binding open
  std::vector<std::thread> receivers_ GUARDED_BY(configMu_);

  // Guards the identity, the peers and the routing table. The data path holds it shared
  // for a whole batch; configuration takes it exclusively.
  SharedMutex peersMu_;
  StaticIdentity identity_ GUARDED_BY(peersMu_);
  bool hasIdentity_ GUARDED_BY(peersMu_) = false;
  std::atomic<uint64_t> identityVersion_{0};  // moves on with every key set
  std::map<Key, std::shared_ptr<Peer>> peers_ GUARDED_BY(peersMu_);
  AllowedIps<Peer> allowed_ GUARDED_BY(peersMu_);
  CookieChecker cookieChecker_;

  SharedMutex indexMu_;
  std::unordered_map<uint32_t, IndexEntry> indices_ GUARDED_BY(indexMu_);

  Mutex queueMu_;
  std::condition_variable_any queueCv_;
  std::deque<HandshakeWork> handshakeQueue_ GUARDED_BY(queueMu_);
  static constexpr size_t kHandshakeQueueSize = 1024;
  Clock::time_point underLoadUntil_ GUARDED_BY(queueMu_){};
  bool handshakeRequested_ GUARDED_BY(queueMu_) = false;
  bool timerArmed_ GUARDED_BY(queueMu_) = false;  // an earlier deadline: wait again
  TimerWake timerWake_{[this] {
    {
      MutexLock lock(queueMu_);
      timerArmed_ = true;
    }
    queueCv_.notify_one();
  }};

  std::atomic<bool> closing_{false};
  Mutex closeMu_;
  std::condition_variable_any closedCv_;
  bool closed_ GUARDED_BY(closeMu_) = false;
  Error failure_ GUARDED_BY(closeMu_);  // set once, by ReportFailure
  std::function<void(const Error&)> onFailure_ GUARDED_BY(closeMu_);
  std::thread tunThread_;
  std::thread controlThread_;
};

}  // namespace tavrin::wg
