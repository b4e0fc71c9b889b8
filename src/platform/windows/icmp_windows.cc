/*
 * Opens a raw IPv4 ICMP socket with Winsock and wraps it in rawICMPv4, whose Send and Receive each
 * poll the socket against one shared deadline set by SetDeadline. Each open socket holds its own
 * WSAStartup reference, which the destructor releases together with the socket, and every failing
 * open path releases it too. Receive keeps reading until ICMPFromRawIPv4 accepts a datagram or the
 * deadline passes. EchoIdentifier derives a 16-bit value from the process id.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "platform/icmp.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

namespace {

Error socketError(std::string_view op, int code) { return Error(Format("%s: %s", op, SystemMessage(code))); }

class rawICMPv4 final : public ICMPv4Socket {
 public:
  explicit rawICMPv4(SOCKET s) : s_(s) {}
  ~rawICMPv4() override {
    closesocket(s_);
    WSACleanup();
  }

  // Applies to every later Send and Receive until changed; the default is the clock's maximum, so
  // waits never time out.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) override { deadline_ = deadline; }

  Status Send(std::span<const uint8_t> message, const netip::Addr& to) override {
    if (!to.Is4()) return Fail(Errorf("%s is not an IPv4 address", to.String()));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, to.bytes().data(), 4);
    if (!wait(false)) return Fail(ErrDeadline);
    if (sendto(s_, reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()), 0,
               reinterpret_cast<sockaddr*>(&sa), sizeof sa) == SOCKET_ERROR) {
      return Fail(socketError(Format("sendto %s", to.String()), WSAGetLastError()));
    }
    return {};
  }

  Result<Datagram> Receive(std::span<uint8_t> buf) override {
    for (;;) {
      if (!wait(true)) return Fail(ErrDeadline);
      sockaddr_in sa{};
      int len = sizeof sa;
      int n = recvfrom(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&sa), &len);
      if (n == SOCKET_ERROR) {
        int code = WSAGetLastError();
        // A datagram larger than buf is cut, as on Linux; an unreachable-port report is not ours.
        if (code == WSAEWOULDBLOCK || code == WSAECONNRESET) continue;
        if (code != WSAEMSGSIZE) return Fail(socketError("recvfrom", code));
        // After WSAEMSGSIZE, buf still holds the cut datagram, so it is parsed at the full buffer
        // length.
        n = static_cast<int>(buf.size());
      }
      // Datagrams that ICMPFromRawIPv4 does not accept are dropped, and the loop waits again under
      // the same deadline.
      auto d = ICMPFromRawIPv4(buf, size_t(n), std::span<const uint8_t, 4>(
                                                   reinterpret_cast<const uint8_t*>(&sa.sin_addr), 4));
      if (d) return *d;
    }
  }

 private:
  // Until the socket is ready or the deadline passes (false).
  bool wait(bool read) {
    for (;;) {
      // Rounded up so that 0.4 ms left becomes 1 ms of waiting rather than 0, which would report
      // the deadline as passed while time remains.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      WSAPOLLFD p{s_, static_cast<SHORT>(read ? POLLRDNORM : POLLWRNORM), 0};
      // Each poll is capped at 60,000 ms; longer waits, including the unbounded default deadline,
      // loop and recompute what is left.
      int r = WSAPoll(&p, 1, static_cast<INT>(std::min<int64_t>(left.count(), 60'000)));
      if (r != 0) return true;  // on a fault the call itself then reports it
    }
  }

  SOCKET s_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
};

}  // namespace

// Only the low 16 bits fit; e.g. process id 70000 (0x11170) gives 0x1170, which is 4464.
uint16_t EchoIdentifier() { return static_cast<uint16_t>(GetCurrentProcessId() & 0xffff); }

Result<std::unique_ptr<ICMPv4Socket>> OpenICMPv4() {
  WSADATA wsa;
  if (int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return Fail(socketError("WSAStartup", rc));
  // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
  SOCKET s = WSASocketW(AF_INET, SOCK_RAW, IPPROTO_ICMP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    int code = WSAGetLastError();
    WSACleanup();
    return Fail(socketError("socket", code));
  }
  // Raw sockets need an address before Windows delivers anything to them.
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == SOCKET_ERROR) {
    int code = WSAGetLastError();
    closesocket(s);
    WSACleanup();
    return Fail(socketError("bind 0.0.0.0", code));
  }
  return std::unique_ptr<ICMPv4Socket>(std::make_unique<rawICMPv4>(s));
}

}  // namespace tavrin::platform
