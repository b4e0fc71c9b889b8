// One opening of the socket layer: the UDP socket, the queue of relayed datagrams for the
// WireGuard device and the maintenance loop. The device's receive function reads the socket
// itself. The socket's descriptor closes with the last holder, so a sender or receiver that
// still holds the session never uses a reused descriptor.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>

#include "base/error.h"
#include "base/mutex.h"
#include "base/netip.h"
#include "magicsock/inbound_queue.h"
#include "magicsock/socket_wait.h"
#include "wg/udp_batch.h"

namespace tavrin::magicsock {

class udpSession {
 public:
  // Binds an IPv4 UDP socket on every local address at port (0: any free port).
  static Result<std::shared_ptr<udpSession>> Listen(uint16_t port);
  ~udpSession();
  udpSession(const udpSession&) = delete;
  udpSession& operator=(const udpSession&) = delete;

  wg::SocketFd fd() const { return fd_; }
  uint16_t port() const { return port_; }
  InboundQueue& queue() { return *queue_; }

  // Sends datagrams to one address: sendmmsg runs with segmentation offload where it works.
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const netip::AddrPort& to);
  // A single datagram (STUN, disco); errors are the caller's to ignore.
  Status SendOne(std::span<const uint8_t> datagram, const netip::AddrPort& to);

  // What woke the maintenance loop.
  enum class Wake { Tick, NetworkChanged, PeersChanged, Closed };
  // Waits until the deadline, a network change, a change of the peers or close.
  Wake WaitUntil(std::chrono::steady_clock::time_point deadline);
  void NotifyNetworkChanged();
  // A peer may now need pinging before the loop's next planned tick.
  void NotifyPeersChanged();

  // Sleeps until the socket has a datagram, the relay queue has one, or the session closes.
  void WaitReadable();

  bool Closing() const { return closing_.load(std::memory_order_acquire); }
  // Stops the maintenance loop (joining it unless called from it), closes the queue and
  // wakes the receive function; once only.
  void Shutdown();

  std::thread maintainer;

 private:
  udpSession(wg::SocketFd fd, uint16_t port, std::unique_ptr<InboundQueue> queue, std::unique_ptr<SocketWait> wait)
      : fd_(fd), port_(port), queue_(std::move(queue)), wait_(std::move(wait)) {}

  const wg::SocketFd fd_;
  const uint16_t port_;
  const std::unique_ptr<InboundQueue> queue_;
  const std::unique_ptr<SocketWait> wait_;
  std::atomic<bool> gso_{true};
  std::atomic<bool> closing_{false};
  Mutex wakeMu_;
  std::condition_variable_any wake_;
  bool networkChanged_ GUARDED_BY(wakeMu_) = false;
  bool peersChanged_ GUARDED_BY(wakeMu_) = false;
  std::once_flag shutdownOnce_;
};

}  // namespace tavrin::magicsock
