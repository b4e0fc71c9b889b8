// The batched UDP socket work that every binding shares: socket addresses in both
// directions, recvmmsg into caller-owned buffers, and sends that go out as sendmmsg runs with
// UDP segmentation offload while the path allows it.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace tavrin::wg {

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
BufferRefusals EnlargeSocketBuffers(int fd, int size);

// One recvmmsg of up to bufs.size() datagrams into the given buffers; the headers are kept
// between calls so a steady reader allocates nothing.
class RecvBatch {
 public:
  explicit RecvBatch(size_t capacity);
  // Waits for one datagram, then takes what else is queued. Returns the count or the
  // failed call's error (EINTR retried). Without wait, takes only what is queued: 0 when
  // nothing is.
  Result<size_t> Read(int fd, std::span<const std::span<uint8_t>> bufs, bool wait = true);
  size_t Length(size_t i) const { return msgs_[i].msg_len; }
  const sockaddr_storage& Source(size_t i) const { return names_[i]; }

 private:
  std::vector<mmsghdr> msgs_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_storage> names_;
};

// Sends every datagram to dst, attempting all even after a failure; returns the first error.
// While gso holds, runs of equal-sized datagrams leave as one UDP_SEGMENT send each; a path
// that cannot segment clears gso and gets plain batches from then on.
Status SendDatagrams(int fd, std::span<const std::span<const uint8_t>> datagrams, const SockAddr& dst,
                     std::atomic<bool>& gso);

}  // namespace tavrin::wg
