// Winsock has no recvmmsg: a receiver waits for the socket, then takes datagrams without
// blocking until none is left. Sends are sendto runs.
#include <winsock2.h>
#include <mswsock.h>
#include <ws2tcpip.h>

// mingw-w64's headers lack it; the value is the Windows SDK's (mstcpip.h).
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET _WSAIOW(IOC_VENDOR, 15)
#endif

#include <cerrno>
#include <mutex>

#include "base/format.h"
#include "wg/os_error.h"
#include "wg/udp_batch.h"

namespace tavrin::wg {

namespace {

// The errno counterpart of a Windows socket error, so IsTransient needs no second table.
int errnoOf(int wsa) {
  switch (wsa) {
    case WSAEINTR: return EINTR;
    case WSAEWOULDBLOCK: return EAGAIN;
    case WSAENOBUFS: return ENOBUFS;
    case WSAECONNREFUSED: return ECONNREFUSED;
    case WSAECONNRESET: return ECONNRESET;
    case WSAEHOSTUNREACH: return EHOSTUNREACH;
    case WSAEHOSTDOWN: return EHOSTUNREACH;
    case WSAENETUNREACH: return ENETUNREACH;
    case WSAENETDOWN: return ENETDOWN;
    case WSAENETRESET: return ENETRESET;
    case WSAEMSGSIZE: return EMSGSIZE;
    case WSAEADDRINUSE: return EADDRINUSE;
    case WSAEADDRNOTAVAIL: return EADDRNOTAVAIL;
    case WSAEAFNOSUPPORT: return EAFNOSUPPORT;
    case WSAENOTSOCK: return ENOTSOCK;
    case WSAEINVAL: return EINVAL;
    case WSAEACCES: return EACCES;
    default: return EIO;
  }
}

Status startup() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return Fail(OsError("WSAStartup", errnoOf(rc)));
  return {};
}

bool wouldBlock() { return WSAGetLastError() == WSAEWOULDBLOCK; }

}  // namespace

Error SocketError(const char* what) { return OsError(what, errnoOf(WSAGetLastError())); }

Result<SocketFd> OpenUdpSocket(int family, uint16_t port) {
  if (auto st = startup(); !st) return Fail(st.error());
  SOCKET fd = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (fd == INVALID_SOCKET) return Fail(SocketError("socket"));
  auto fail = [fd](const char* what) {
    Error e = SocketError(what);
    closesocket(fd);
    return Fail(e);
  };
  DWORD one = 1;
  if (family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
  // Otherwise a port-unreachable answer (or a TTL expired one) to one send fails the next
  // receive with a reset.
  BOOL off = FALSE;
  DWORD ignored = 0;
  WSAIoctl(fd, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  WSAIoctl(fd, SIO_UDP_NETRESET, &off, sizeof off, nullptr, 0, &ignored, nullptr, nullptr);
  u_long nonblocking = 1;
  if (ioctlsocket(fd, FIONBIO, &nonblocking) != 0) return fail("FIONBIO");
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0) return fail("bind");
  return fd;
}

uint16_t LocalPort(SocketFd fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

void CloseSocket(SocketFd fd) { closesocket(fd); }

// An empty datagram from the socket to itself over loopback: the waiting receiver wakes, and
// finds the binding closed before it would take the datagram for a peer's.
void WakeReceivers(SocketFd fd) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  if (ss.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in&>(ss).sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  } else {
    reinterpret_cast<sockaddr_in6&>(ss).sin6_addr = in6addr_loopback;
  }
  sendto(fd, "", 0, 0, reinterpret_cast<sockaddr*>(&ss), len);
}

// Windows has no firewall mark.
Status SetSocketMark(SocketFd, uint32_t) { return {}; }

BufferRefusals EnlargeSocketBuffers(SocketFd fd, int size) {
  BufferRefusals out;
  const char* v = reinterpret_cast<const char*>(&size);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, v, sizeof size) != 0) out.receive = SocketError("SO_RCVBUF");
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, v, sizeof size) != 0) out.send = SocketError("SO_SNDBUF");
  return out;
}

RecvBatch::RecvBatch(size_t capacity) : lengths_(capacity), names_(capacity) {}

Result<size_t> RecvBatch::Read(SocketFd fd, std::span<const std::span<uint8_t>> bufs, bool wait) {
  const size_t n = std::min(bufs.size(), names_.size());
  for (;;) {
    size_t got = 0;
    while (got < n) {
      int len = sizeof(sockaddr_storage);
      int r = recvfrom(fd, reinterpret_cast<char*>(bufs[got].data()), static_cast<int>(bufs[got].size()), 0,
                       reinterpret_cast<sockaddr*>(&names_[got]), &len);
      if (r >= 0) {
        lengths_[got++] = static_cast<size_t>(r);
        continue;
      }
      if (wouldBlock()) break;
      if (WSAGetLastError() == WSAEMSGSIZE) continue;  // longer than any WireGuard datagram: dropped
      if (got > 0) break;  // hand over what came; the error shows again on the next call
      return Fail(SocketError("recvfrom"));
    }
    if (got > 0 || !wait || n == 0) return got;
    WSAPOLLFD p{fd, POLLRDNORM, 0};
    if (WSAPoll(&p, 1, -1) < 0) return Fail(SocketError("WSAPoll"));
  }
}

Status SendDatagrams(SocketFd fd, std::span<const std::span<const uint8_t>> datagrams, const SockAddr& dst,
                     std::atomic<bool>&) {
  Error first;
  for (auto d : datagrams) {
    for (;;) {
      int r = sendto(fd, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0, dst.Raw(),
                     dst.RawLen());
      if (r >= 0) break;
      if (wouldBlock()) {
        // The send buffer is full: wait for room rather than drop what the caller handed over.
        WSAPOLLFD p{fd, POLLWRNORM, 0};
        if (WSAPoll(&p, 1, 1000) > 0) continue;
      }
      if (!first) first = SocketError("sendto");
      break;
    }
  }
  if (first) return Fail(first);
  return {};
}

}  // namespace tavrin::wg
