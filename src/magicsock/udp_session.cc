#include "magicsock/udp_session.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "wg/os_error.h"
#include "wg/udp_batch.h"

namespace tavrin::magicsock {

namespace {

// The socket is IPv4 only; an IPv6 candidate (which only a peer's own report could list)
// is unreachable through it, and must not read as a failed segmentation offload.
const Error kNoIPv6 = Error::Sentinel("magicsock: no IPv6 socket");

}  // namespace

Result<std::shared_ptr<udpSession>> udpSession::Listen(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(wg::OsError("socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    Error e = wg::OsError("bind");
    ::close(fd);
    return Fail(e);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  auto queue = InboundQueue::Create();
  if (!queue) {
    ::close(fd);
    return Fail(queue.error());
  }
  return std::shared_ptr<udpSession>(new udpSession(fd, ntohs(sa.sin_port), std::move(*queue)));
}

udpSession::~udpSession() {
  Shutdown();
  ::close(fd_);
}

Status udpSession::Send(std::span<const std::span<const uint8_t>> datagrams, const netip::AddrPort& to) {
  if (Closing()) return Fail(wg::ErrNetClosed);
  if (!to.addr.Unmap().Is4()) return Fail(kNoIPv6);
  return wg::SendDatagrams(fd_, datagrams, wg::SockAddr(to), gso_);
}

Status udpSession::SendOne(std::span<const uint8_t> datagram, const netip::AddrPort& to) {
  if (Closing()) return Fail(wg::ErrNetClosed);
  if (!to.addr.Unmap().Is4()) return Fail(kNoIPv6);
  wg::SockAddr dst(to);
  if (::sendto(fd_, datagram.data(), datagram.size(), 0, dst.Raw(), dst.RawLen()) < 0) return Fail(wg::OsError("sendto"));
  return {};
}

udpSession::Wake udpSession::WaitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(wakeMu_);
  wake_.wait_until(lock, deadline, [&] { return Closing() || networkChanged_; });
  if (Closing()) return Wake::Closed;
  if (networkChanged_) {
    networkChanged_ = false;
    return Wake::NetworkChanged;
  }
  return Wake::Tick;
}

void udpSession::NotifyNetworkChanged() {
  {
    std::lock_guard lock(wakeMu_);
    networkChanged_ = true;
  }
  wake_.notify_all();
}

void udpSession::WaitReadable() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {queue_->ReadyFd(), POLLIN, 0}};
  // EINTR and the like: the caller looks again and comes back.
  (void)::poll(fds, 2, -1);
}

void udpSession::Shutdown() {
  std::call_once(shutdownOnce_, [&] {
    {
      std::lock_guard lock(wakeMu_);
      closing_.store(true, std::memory_order_release);
    }
    wake_.notify_all();
    // Both make the descriptors readable, which wakes a receive function in poll.
    queue_->Close();
    ::shutdown(fd_, SHUT_RDWR);
  });
  if (maintainer.joinable() && maintainer.get_id() != std::this_thread::get_id()) maintainer.join();
}

}  // namespace tavrin::magicsock
