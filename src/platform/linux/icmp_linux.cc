/*
 * Provides a raw IPv4 ICMP socket behind ICMPv4Socket. OpenICMPv4 creates it and binds it to the
 * wildcard address. Send and Receive each poll until the socket is ready or until the deadline
 * stored by SetDeadline passes. Receive passes each packet to ICMPFromRawIPv4 and keeps reading
 * until one decodes. EchoIdentifier derives an echo id from the process id.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/icmp.h"

namespace tavrin::platform {

namespace {

// Owns fd_ and closes it on destruction; deadline_ starts at the largest time point, so waits
// never expire until SetDeadline is called.
class rawICMPv4 final : public ICMPv4Socket {
 public:
  explicit rawICMPv4(int fd) : fd_(fd) {}
  ~rawICMPv4() override { ::close(fd_); }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }

  Status Send(std::span<const uint8_t> message, const netip::Addr& to) override {
    if (!to.Is4()) return Fail(Errorf("%s is not an IPv4 address", to.String()));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, to.bytes().data(), 4);
    if (!wait(POLLOUT)) return Fail(ErrDeadline);
    if (::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      return Fail(Errorf("sendto %s: %s", to.String(), std::strerror(errno)));
    }
    return {};
  }

  Result<Datagram> Receive(std::span<uint8_t> buf) override {
    for (;;) {
      if (!wait(POLLIN)) return Fail(ErrDeadline);
      sockaddr_in sa{};
      socklen_t len = sizeof sa;
      // A raw IPv4 socket delivers the IP header along with the ICMP message, so the decoder gets
      // the byte count and the sender's four address bytes.
      ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), &len);
      if (n < 0) {
        // An interrupted or empty read goes back to waiting, still bounded by the same deadline.
        if (errno == EINTR || errno == EAGAIN) continue;
        return Fail(Errorf("recvfrom: %s", std::strerror(errno)));
      }
      auto d = ICMPFromRawIPv4(buf, size_t(n), std::span<const uint8_t, 4>(
                                                   reinterpret_cast<const uint8_t*>(&sa.sin_addr), 4));
      // Packets that do not decode are dropped silently and the loop waits for the next one.
      if (d) return *d;
    }
  }

 private:
  // Until fd_ is ready for events or the deadline passes (false).
  bool wait(short events) {
    for (;;) {
      // Rounding up keeps a remainder of 0.4 ms as a 1 ms poll instead of treating it as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      // Each poll is capped at 60 s so the int timeout cannot overflow for far deadlines; the loop
      // then recomputes what is left.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the call itself then reports the fault
    }
  }

  int fd_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace

// Keeps the low 16 bits of the pid: pid 70000 gives 4464.
uint16_t EchoIdentifier() { return static_cast<uint16_t>(::getpid() & 0xffff); }

Result<std::unique_ptr<ICMPv4Socket>> OpenICMPv4() {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) return Fail(Errorf("socket: %s", std::strerror(errno)));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) < 0) {
    // errno is saved first because close may overwrite it.
    int err = errno;
    ::close(fd);
    return Fail(Errorf("bind 0.0.0.0: %s", std::strerror(err)));
  }
  return std::unique_ptr<ICMPv4Socket>(std::make_unique<rawICMPv4>(fd));
}

}  // namespace tavrin::platform
