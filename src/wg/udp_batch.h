// The batched UDP socket work that every binding shares: socket addresses in both
// directions, batches received into caller-owned buffers, and batches sent. On Linux these are
// recvmmsg and sendmmsg runs with UDP segmentation offload while the path allows it; on
// Windows a wait for the socket, then nonblocking receives until it is empty, and sendto runs.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace tavrin::wg {

#ifdef _WIN32
using SocketFd = SOCKET;
inline constexpr SocketFd kNoSocket = INVALID_SOCKET;
#else
using SocketFd = int;
inline constexpr SocketFd kNoSocket = -1;
#endif

// The last socket call's failure as an OsError (Windows socket codes mapped to their errno
// counterparts, so IsTransient judges both alike).
Error SocketError(const char* what);

// A UDP socket of the family bound to port (0: any free port) on every local address; an
// IPv6 socket carries IPv6 only. On Windows it is nonblocking (RecvBatch waits for it), and an
// ICMP error from an earlier send does not fail a later receive.
Result<SocketFd> OpenUdpSocket(int family, uint16_t port);
uint16_t LocalPort(SocketFd fd);
void CloseSocket(SocketFd fd);
// Makes a receiver blocked on the socket return, so that it can see the binding closed.
void WakeReceivers(SocketFd fd);
// Sets the firewall mark of outgoing datagrams where the system has one (Linux).
Status SetSocketMark(SocketFd fd, uint32_t mark);

// A destination or source address in the form the socket calls take. IPv4-mapped IPv6
// addresses are kept as IPv4, so one peer has one form.
class SockAddr {
 public:
  SockAddr() = default;
  explicit SockAddr(const netip::AddrPort& ap) { Set(ap); }

  void Set(const netip::AddrPort& ap);
  // The sender of a received datagram.
  void SetRaw(const sockaddr_storage& ss);

  bool Is4() const { return sa_.v4.sin_family == AF_INET; }
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&sa_); }
  socklen_t RawLen() const { return Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  netip::Addr Addr() const;
  uint16_t Port() const;
  netip::AddrPort AddrPort() const { return {Addr(), Port()}; }
  bool SameAs(const SockAddr& o) const;

 private:
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } sa_{};
};

// What the kernel said to the request for larger socket buffers; a null Error where granted.
struct BufferRefusals {
  Error receive;
  Error send;
};
// Asks for size bytes each way, beyond the system limit where privileged.
BufferRefusals EnlargeSocketBuffers(SocketFd fd, int size);

// Up to bufs.size() datagrams into the given buffers; what the calls need is kept between
// calls so a steady reader allocates nothing.
class RecvBatch {
 public:
  explicit RecvBatch(size_t capacity);
  // Waits for one datagram, then takes what else is queued. Returns the count or the
  // failed call's error (EINTR retried). Without wait, takes only what is queued: 0 when
  // nothing is.
  Result<size_t> Read(SocketFd fd, std::span<const std::span<uint8_t>> bufs, bool wait = true);
#ifdef _WIN32
  size_t Length(size_t i) const { return lengths_[i]; }
#else
  size_t Length(size_t i) const { return msgs_[i].msg_len; }
#endif
  const sockaddr_storage& Source(size_t i) const { return names_[i]; }

 private:
#ifdef _WIN32
  std::vector<size_t> lengths_;
#else
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
#endif
  std::vector<sockaddr_storage> names_;
};

// Sends every datagram to dst, attempting all even after a failure; returns the first error.
// While gso holds, runs of equal-sized datagrams leave as one UDP_SEGMENT send each; a run
// the path refuses leaves again as plain datagrams. gso is cleared only when the socket itself
// refuses the option.
Status SendDatagrams(SocketFd fd, std::span<const std::span<const uint8_t>> datagrams, const SockAddr& dst,
                     std::atomic<bool>& gso);

}  // namespace tavrin::wg
