// The device's internals, shared by the data path, the handshake path and UAPI.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wg/allowed_ips.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/messages.h"
#include "wg/noise.h"
#include "wg/peer.h"

namespace tavrin::wg {

// How long a loop rests after a passing read error (full buffers, an ICMP error), so a
// condition that lasts a while does not spin.
inline constexpr auto kTransientPause = std::chrono::milliseconds(1);

// Transport header room in front of every packet buffer.
inline constexpr size_t kHeader = kTransportHeaderSize;
// Room for the largest IP packet plus the transport header, padding and tag.
inline constexpr size_t kBufferSize = 65535 + kHeader + 2 * kTagSize;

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

  // Lifecycle (callers hold configMu_).
  Status UpLocked();
  void DownLocked();
  void StartReceivers(std::vector<ReceiveFunc> fns);
  void StopReceivers();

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

  // Handshake path (the control task).
  void ControlLoop();
  void HandleHandshakeMessage(HandshakeWork& work, bool underLoad);
  void HandleInitiation(HandshakeWork& work, bool underLoad);
  void HandleResponse(HandshakeWork& work, bool underLoad);
  void HandleCookieReply(HandshakeWork& work);
  void SendCookieReply(HandshakeWork& work, uint32_t sender);
  void SendInitiation(Peer& peer, bool retry);
  void RunTimers(Clock::time_point now);
  void ZeroKeys(Peer& peer);
  void SendToPeer(Peer& peer, std::span<const uint8_t> datagram);

  // The TUN device or binding broke for good: records err, wakes Wait, tells the owner.
  void ReportFailure(Error err);

  // Indices and peers (callers hold peersMu_ as noted).
  uint32_t NewIndex(Peer& peer, std::shared_ptr<Keypair> kp);
  void DropIndex(uint32_t index);
  void DropIndicesOf(const Peer& peer);
  IndexHit LookupIndex(uint32_t index);
  void InstallKeypair(Peer& peer, std::shared_ptr<Keypair> kp);  // peer.mu held
  void ClearSessions(Peer& peer);                                  // peer.mu held
  std::shared_ptr<Peer> FindPeer(const Key& key);                  // peersMu_ held
  void RemovePeer(const Key& key);                                 // peersMu_ held exclusively
  void SetPrivateKey(const Key& key);                              // peersMu_ held exclusively

  void LogError(std::string_view line) const;
  void LogVerbose(std::string_view line) const;

  std::shared_ptr<Tun> tun_;
  std::shared_ptr<Bind> bind_;
  Logger logger_;
  TimerConfig timerConfig_;
  int mtu_ = 1420;

  // Serialises configuration (UAPI) and up/down.
  std::mutex configMu_;
  bool up_ = false;
  uint16_t listenPort_ = 0;
  uint32_t fwmark_ = 0;
  std::atomic<bool> running_{false};  // up and the binding open
  std::vector<std::thread> receivers_;

  // Guards the identity, the peers and the routing table. The data path holds it shared
  // for a whole batch; configuration takes it exclusively.
  std::shared_mutex peersMu_;
  StaticIdentity identity_;
  bool hasIdentity_ = false;
  std::map<Key, std::shared_ptr<Peer>> peers_;
  AllowedIps<Peer> allowed_;
  CookieChecker cookieChecker_;

  std::shared_mutex indexMu_;
  std::unordered_map<uint32_t, IndexEntry> indices_;

  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<HandshakeWork> handshakeQueue_;
  static constexpr size_t kHandshakeQueueSize = 1024;
  Clock::time_point underLoadUntil_{};
  bool handshakeRequested_ = false;

  std::atomic<bool> closing_{false};
  std::mutex closeMu_;
  std::condition_variable closedCv_;
  bool closed_ = false;
  Error failure_;  // set once, by ReportFailure
  std::function<void(const Error&)> onFailure_;
  std::thread tunThread_;
  std::thread controlThread_;
};

}  // namespace tavrin::wg
