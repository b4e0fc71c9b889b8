#include "wg/udp_batch.h"

#include <netinet/udp.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "wg/os_error.h"

namespace tavrin::wg {

namespace {

const Error kGsoUnsupported = Error::Sentinel("udp: segmentation offload unsupported");

// sendmmsg until every message went or failed; the first error is returned.
Status SendAll(int fd, std::vector<mmsghdr>& msgs, bool segmented) {
  Error first;
  size_t done = 0;
  while (done < msgs.size()) {
    int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (segmented && done == 0 && (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT))
        return Fail(Error::Wrap("udp: segmentation offload unavailable", kGsoUnsupported));
      if (!first) first = OsError("sendmmsg");
      done++;  // skip the message that failed, try the rest
      continue;
    }
    done += static_cast<size_t>(r);
  }
  if (first) return Fail(first);
  return {};
}

// Runs of equal-sized datagrams leave as one UDP_SEGMENT send each: one trip through the
// stack per run instead of per datagram.
Status SendSegmented(int fd, std::span<const std::span<const uint8_t>> datagrams, const SockAddr& dst) {
  constexpr size_t kMaxSegments = 64, kMaxBytes = 65000;
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iovs;
  thread_local std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> controls;
  msgs.clear();
  iovs.resize(datagrams.size());
  controls.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); i++) iovs[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
  for (size_t i = 0; i < datagrams.size();) {
    size_t size = datagrams[i].size(), j = i + 1, bytes = size;
    // Equal sizes, the last of a run may be shorter.
    while (j < datagrams.size() && j - i < kMaxSegments && bytes + datagrams[j].size() <= kMaxBytes &&
           datagrams[j].size() <= size && datagrams[j - 1].size() == size) {
      bytes += datagrams[j].size();
      j++;
    }
    mmsghdr m{};
    m.msg_hdr.msg_iov = &iovs[i];
    m.msg_hdr.msg_iovlen = j - i;
    m.msg_hdr.msg_name = const_cast<sockaddr*>(dst.Raw());
    m.msg_hdr.msg_namelen = dst.RawLen();
    if (j - i > 1) {
      auto& c = controls[msgs.size()];
      m.msg_hdr.msg_control = c.data();
      m.msg_hdr.msg_controllen = c.size();
      cmsghdr* cm = CMSG_FIRSTHDR(&m.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(size);
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    msgs.push_back(m);
    i = j;
  }
  return SendAll(fd, msgs, true);
}

Status SendBatch(int fd, std::span<const std::span<const uint8_t>> datagrams, const SockAddr& dst) {
  thread_local std::vector<mmsghdr> msgs;
  thread_local std::vector<iovec> iovs;
  msgs.resize(datagrams.size());
  iovs.resize(datagrams.size());
  for (size_t i = 0; i < datagrams.size(); i++) {
    iovs[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    msgs[i] = mmsghdr{};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(dst.Raw());
    msgs[i].msg_hdr.msg_namelen = dst.RawLen();
  }
  return SendAll(fd, msgs, false);
}

}  // namespace

void SockAddr::Set(const netip::AddrPort& ap) {
  std::memset(&sa_, 0, sizeof sa_);
  netip::Addr a = ap.addr.Unmap();
  if (a.Is4()) {
    sa_.v4.sin_family = AF_INET;
    sa_.v4.sin_port = htons(ap.port);
    std::memcpy(&sa_.v4.sin_addr, a.bytes().data(), 4);
  } else {
    sa_.v6.sin6_family = AF_INET6;
    sa_.v6.sin6_port = htons(ap.port);
    std::memcpy(&sa_.v6.sin6_addr, a.bytes().data(), 16);
  }
}

void SockAddr::SetRaw(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(ss);
    const uint8_t* b = s6.sin6_addr.s6_addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, mapped, 12) == 0) {
      std::memset(&sa_, 0, sizeof sa_);
      sa_.v4.sin_family = AF_INET;
      sa_.v4.sin_port = s6.sin6_port;
      std::memcpy(&sa_.v4.sin_addr, b + 12, 4);
      return;
    }
    sa_.v6 = s6;
    return;
  }
  sa_.v4 = reinterpret_cast<const sockaddr_in&>(ss);
}

netip::Addr SockAddr::Addr() const {
  if (Is4()) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sa_.v4.sin_addr, 4);
    return netip::Addr::From4(b);
  }
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), &sa_.v6.sin6_addr, 16);
  return netip::Addr::From16(b);
}

uint16_t SockAddr::Port() const { return ntohs(Is4() ? sa_.v4.sin_port : sa_.v6.sin6_port); }

bool SockAddr::SameAs(const SockAddr& o) const {
  if (o.Is4() != Is4()) return false;
  if (Is4()) return sa_.v4.sin_port == o.sa_.v4.sin_port && std::memcmp(&sa_.v4.sin_addr, &o.sa_.v4.sin_addr, 4) == 0;
  return sa_.v6.sin6_port == o.sa_.v6.sin6_port && std::memcmp(&sa_.v6.sin6_addr, &o.sa_.v6.sin6_addr, 16) == 0;
}

BufferRefusals EnlargeSocketBuffers(int fd, int size) {
  BufferRefusals out;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) < 0)
    out.receive = OsError("SO_RCVBUF");
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0 &&
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) < 0)
    out.send = OsError("SO_SNDBUF");
  return out;
}

RecvBatch::RecvBatch(size_t capacity) : msgs_(capacity), iovs_(capacity), names_(capacity) {}

Result<size_t> RecvBatch::Read(int fd, std::span<const std::span<uint8_t>> bufs, bool wait) {
  size_t n = std::min(bufs.size(), msgs_.size());
  for (size_t i = 0; i < n; i++) {
    iovs_[i] = {bufs[i].data(), bufs[i].size()};
    msgs_[i].msg_hdr = msghdr{};
    msgs_[i].msg_hdr.msg_iov = &iovs_[i];
    msgs_[i].msg_hdr.msg_iovlen = 1;
    msgs_[i].msg_hdr.msg_name = &names_[i];
    msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
  }
  for (;;) {
    int got = ::recvmmsg(fd, msgs_.data(), static_cast<unsigned>(n), wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
    if (got >= 0) return static_cast<size_t>(got);
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    if (errno != EINTR) return Fail(OsError("recvmmsg"));
  }
}

Status SendDatagrams(int fd, std::span<const std::span<const uint8_t>> datagrams, const SockAddr& dst,
                     std::atomic<bool>& gso) {
  if (gso.load(std::memory_order_relaxed)) {
    auto st = SendSegmented(fd, datagrams, dst);
    if (st || !Is(st.error(), kGsoUnsupported)) return st;
    gso = false;
  }
  return SendBatch(fd, datagrams, dst);
}

}  // namespace tavrin::wg
