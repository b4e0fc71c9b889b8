#include "wg/udp_batch.h"

#include <netinet/udp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "wg/os_error.h"

namespace tavrin::wg {

namespace {

// What sendmmsg says of a segmented message the path cannot carry as one (a device without
// checksum offload, a route through IPsec, segments beyond the path's MTU, a destination the
// kernel refuses such as port 0). Sent plain, each datagram then meets the path on its own.
bool segmentRefusal(int err) { return err == EIO || err == EINVAL || err == ENOPROTOOPT || err == EMSGSIZE; }

Status SendAll(int fd, std::span<mmsghdr> msgs, bool& segmentRefused);

// A refused segmented message leaves again as one plain message per datagram.
Status SendUnsegmented(int fd, const msghdr& segmented, bool& segmentRefused) {
  std::vector<mmsghdr> plain(segmented.msg_iovlen);
  for (size_t i = 0; i < plain.size(); i++) {
    plain[i].msg_hdr.msg_iov = &segmented.msg_iov[i];
    plain[i].msg_hdr.msg_iovlen = 1;
    plain[i].msg_hdr.msg_name = segmented.msg_name;
    plain[i].msg_hdr.msg_namelen = segmented.msg_namelen;
  }
  return SendAll(fd, plain, segmentRefused);
}

// sendmmsg until every message went or failed; the first error is returned.
Status SendAll(int fd, std::span<mmsghdr> msgs, bool& segmentRefused) {
  Error first;
  size_t done = 0;
  while (done < msgs.size()) {
    int r = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      const msghdr& failed = msgs[done].msg_hdr;
      if (failed.msg_controllen != 0 && segmentRefusal(errno)) {
        segmentRefused = true;
        auto st = SendUnsegmented(fd, failed, segmentRefused);
        if (!st && !first) first = st.error();
      } else if (!first) {
        first = OsError("sendmmsg");
      }
      done++;  // skip the message that failed, try the rest
      continue;
    }
    done += static_cast<size_t>(r);
  }
  if (first) return Fail(first);
  return {};
}

// The kernel refuses the option itself: no send from this socket can be segmented.
bool socketCannotSegment(int fd) {
  int none = 0;
  return ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &none, sizeof none) < 0;
}

// Runs of equal-sized datagrams leave as one UDP_SEGMENT send each: one trip through the
// stack per run instead of per datagram.
Status SendSegmented(int fd, std::span<const std::span<const uint8_t>> datagrams, const SockAddr& dst,
                     bool& segmentRefused) {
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
  return SendAll(fd, msgs, segmentRefused);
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
  bool unused = false;
  return SendAll(fd, msgs, unused);
}

}  // namespace

Error SocketError(const char* what) { return OsError(what); }

Result<SocketFd> OpenUdpSocket(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(OsError("socket"));
  int one = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  int rc;
  if (family == AF_INET) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc < 0) {
    Error e = OsError("bind");
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

uint16_t LocalPort(SocketFd fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

void CloseSocket(SocketFd fd) { ::close(fd); }

// Wakes a receiver blocked in recvmmsg, even on an unconnected socket.
void WakeReceivers(SocketFd fd) { ::shutdown(fd, SHUT_RDWR); }

Status SetSocketMark(SocketFd fd, uint32_t mark) {
  int m = static_cast<int>(mark);
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &m, sizeof m) < 0) return Fail(OsError("SO_MARK"));
  return {};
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
    bool refused = false;
    auto st = SendSegmented(fd, datagrams, dst, refused);
    // One path's refusal says nothing of the others' unless the socket lacks the option.
    if (refused && socketCannotSegment(fd)) gso = false;
    return st;
  }
  return SendBatch(fd, datagrams, dst);
}

}  // namespace tavrin::wg
