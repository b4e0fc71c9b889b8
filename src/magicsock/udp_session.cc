/*
 * Owns one opened UDP socket together with its relay queue and socket waiter. Shutdown wakes and
 * stops every waiter before the destructor closes the descriptor. WaitUntil consumes the change
 * flags set by the two Notify methods.
 */
#include "magicsock/udp_session.h"

#include "base/format.h"
#include "wg/udp_batch.h"

namespace tavrin::magicsock {

namespace {

// The socket is IPv4 only; an IPv6 candidate (which only a peer's own report could list)
// is unreachable through it, and must not read as a failed segmentation offload.
const Error kNoIPv6 = Error::Sentinel("magicsock: no IPv6 socket");

}  // namespace

Result<std::shared_ptr<udpSession>> udpSession::Listen(uint16_t port) {
  auto fd = wg::OpenUdpSocket(AF_INET, port);
  if (!fd) return Fail(fd.error());
  auto queue = InboundQueue::Create();
  if (!queue) {
    // No session owns the descriptor yet, so each failure path closes it here.
    wg::CloseSocket(*fd);
    return Fail(queue.error());
  }
  auto wait = SocketWait::Create(*fd);
  if (!wait) {
    wg::CloseSocket(*fd);
    return Fail(wait.error());
  }
  return std::shared_ptr<udpSession>(
      new udpSession(*fd, wg::LocalPort(*fd), std::move(*queue), std::move(*wait)));
}

udpSession::~udpSession() {
  // Shutdown comes first, so the receive function is woken and the maintainer is joined before the
  // descriptor is released.
  Shutdown();
  wg::CloseSocket(fd_);
}

Status udpSession::Send(std::span<const std::span<const uint8_t>> datagrams, const netip::AddrPort& to) {
  if (Closing()) return Fail(wg::ErrNetClosed);
  // Unmap lets an IPv4-mapped IPv6 address through as IPv4.
  if (!to.addr.Unmap().Is4()) return Fail(kNoIPv6);
  return wg::SendDatagrams(fd_, datagrams, wg::SockAddr(to), gso_);
}

Status udpSession::SendOne(std::span<const uint8_t> datagram, const netip::AddrPort& to) {
  if (Closing()) return Fail(wg::ErrNetClosed);
  if (!to.addr.Unmap().Is4()) return Fail(kNoIPv6);
  wg::SockAddr dst(to);
  if (::sendto(fd_, reinterpret_cast<const char*>(datagram.data()), static_cast<int>(datagram.size()), 0, dst.Raw(),
               dst.RawLen()) < 0)
    return Fail(wg::SocketError("sendto"));
  return {};
}

udpSession::Wake udpSession::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  MutexLock lock(wakeMu_);
  wake_.wait_until(lock, deadline,
                   [&]() REQUIRES(wakeMu_) { return Closing() || networkChanged_ || peersChanged_; });
  // Checked in priority order, with each flag cleared as it is reported. When both changes are
  // pending, two successive calls return NetworkChanged, then PeersChanged.
  if (Closing()) return Wake::Closed;
  if (networkChanged_) {
    networkChanged_ = false;
    return Wake::NetworkChanged;
  }
  if (peersChanged_) {
    peersChanged_ = false;
    return Wake::PeersChanged;
  }
  return Wake::Tick;
}

void udpSession::NotifyNetworkChanged() {
  {
    MutexLock lock(wakeMu_);
    networkChanged_ = true;
  }
  wake_.notify_all();
}

void udpSession::NotifyPeersChanged() {
  {
    MutexLock lock(wakeMu_);
    peersChanged_ = true;
  }
  wake_.notify_all();
}

void udpSession::WaitReadable() { wait_->Wait(queue_->ReadyFd()); }

void udpSession::Shutdown() {
  std::call_once(shutdownOnce_, [&] {
    {
      MutexLock lock(wakeMu_);
      // The flag is stored under wakeMu_, so a WaitUntil between its predicate check and its sleep
      // cannot miss the notify.
      closing_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    // Both wake a receive function waiting for the socket or the queue.
    queue_->Close();
    wg::WakeReceivers(fd_);
  });
  // The thread-id check stops the maintenance loop from joining itself when it calls Shutdown.
  if (maintainer.joinable() && maintainer.get_id() != std::this_thread::get_id()) maintainer.join();
}

}  // namespace tavrin::magicsock
