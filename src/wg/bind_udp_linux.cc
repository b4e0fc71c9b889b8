// The plain UDP binding: an IPv4 and (when the system has it) an IPv6 socket on the same
// port, with recvmmsg/sendmmsg batches.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "wg/bind.h"
#include "wg/os_error.h"

namespace tavrin::wg {

// Sentinels that callers match by identity: Open returns ErrBindAlreadyOpen while a session
// exists, Send returns ErrWrongEndpointType for an endpoint that is not a UdpEndpoint, and both
// Send and the receive functions return ErrNetClosed once the session is closed.
const Error ErrBindAlreadyOpen = Error::Sentinel("bind is already open");
const Error ErrWrongEndpointType = Error::Sentinel("endpoint type does not correspond with bind type");
const Error ErrNetClosed = Error::Sentinel("use of closed network connection");

namespace {

// Caps how many datagrams one receive call fills, and is what BatchSize reports to callers.
constexpr size_t kBatch = 128;
// 7 << 20 is 7 MiB (7340032 bytes), requested for both the receive and the send buffer of every
// socket.
constexpr int kSocketBuffer = 7 << 20;
// SendAll wraps this when the first segmented send fails with EIO, EINVAL or ENOPROTOOPT, and Send
// matches it to turn segmentation off for the session.
const Error kGsoUnsupported = Error::Sentinel("udp: segmentation offload unsupported");

// Holds the destination as a ready-made sockaddr that can be passed straight to sendmmsg. The
// family field decides which union member is valid. The source side is empty: ClearSrc does
// nothing, SrcToString gives "" and SrcIP gives a default address.
class UdpEndpoint final : public Endpoint {
 public:
  UdpEndpoint() = default;
  explicit UdpEndpoint(const netip::AddrPort& ap) { Set(ap); }

  // Zeroing first leaves sin_zero, flowinfo and scope id at zero. Unmap turns an IPv4-mapped
  // address into plain IPv4, so Send picks the IPv4 socket for it.
  void Set(const netip::AddrPort& ap) {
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

  // Takes the sender of a received datagram; IPv4-mapped IPv6 becomes IPv4.
  void SetRaw(const sockaddr_storage& ss) {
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
      // A real IPv6 sender is copied whole, scope id and flowinfo included.
      sa_.v6 = s6;
      return;
    }
    // Any other family is read as sockaddr_in.
    sa_.v4 = reinterpret_cast<const sockaddr_in&>(ss);
  }

  // Reading v4.sin_family works for both members because the family field sits at the start of
  // each sockaddr.
  bool Is4() const { return sa_.v4.sin_family == AF_INET; }
  const sockaddr* Raw() const { return reinterpret_cast<const sockaddr*>(&sa_); }
  // The length must match the family, or sendmmsg rejects the address.
  socklen_t RawLen() const { return Is4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

  netip::Addr Addr() const {
    if (Is4()) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sa_.v4.sin_addr, 4);
      return netip::Addr::From4(b);
    }
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sa_.v6.sin6_addr, 16);
    return netip::Addr::From16(b);
  }
  uint16_t Port() const { return ntohs(Is4() ? sa_.v4.sin_port : sa_.v6.sin6_port); }

  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return netip::AddrPort{Addr(), Port()}.String(); }
  std::vector<uint8_t> DstToBytes() const override {
    auto a = Addr();
    size_t n = Is4() ? 4 : 16;
    std::vector<uint8_t> out(a.bytes().begin(), a.bytes().begin() + n);
    out.push_back(static_cast<uint8_t>(Port()));
    out.push_back(static_cast<uint8_t>(Port() >> 8));
    return out;
  }
  netip::Addr DstIP() const override { return Addr(); }
  netip::Addr SrcIP() const override { return netip::Addr(); }
  // Returns false for other endpoint types and for mixed families. Only port and address are
  // compared, so IPv6 endpoints that differ only in scope id or flowinfo count as equal.
  bool SameDst(const Endpoint& other) const override {
    auto* o = dynamic_cast<const UdpEndpoint*>(&other);
    if (!o || o->Is4() != Is4()) return false;
    if (Is4())
      return sa_.v4.sin_port == o->sa_.v4.sin_port &&
             std::memcmp(&sa_.v4.sin_addr, &o->sa_.v4.sin_addr, 4) == 0;
    return sa_.v6.sin6_port == o->sa_.v6.sin6_port &&
           std::memcmp(&sa_.v6.sin6_addr, &o->sa_.v6.sin6_addr, 16) == 0;
  }

 private:
  // Big enough for either family. The sa_{} initializer zeroes it for the default constructor.
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } sa_{};
};

// One opening of the binding. The sockets close when the last receive function and the
// binding have let go, so a receiver never reads from a reused descriptor.
struct Session {
  // -1 means no socket. fd6 stays -1 when the IPv6 socket could not be opened.
  int fd4 = -1;
  int fd6 = -1;
  // Set before the sockets are shut down, so a woken receiver reports ErrNetClosed instead of a
  // socket error.
  std::atomic<bool> closed{false};
  std::atomic<bool> gso{true};  // UDP segmentation offload until the kernel refuses it
  // Runs only when the last shared_ptr goes, that is the binding's session_ and every receive
  // function's copy. So descriptors are never closed under a running recvmmsg.
  ~Session() {
    if (fd4 >= 0) ::close(fd4);
    if (fd6 >= 0) ::close(fd6);
  }
  // Only shuts the sockets down. Closing them is left to the destructor.
  void Shutdown() {
    closed = true;
    // Wakes a receiver blocked in recvmmsg, even on an unconnected socket.
    if (fd4 >= 0) ::shutdown(fd4, SHUT_RDWR);
    if (fd6 >= 0) ::shutdown(fd6, SHUT_RDWR);
  }
};

// The FORCE options can go past the system maximum but may be refused. On refusal the plain
// options are tried, which the kernel caps. All results are ignored, so the buffer size is best
// effort.
void EnlargeBuffers(int fd) {
  int size = kSocketBuffer;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

// Binds to the wildcard address (the zeroed sockaddr), and port 0 lets the kernel choose.
// IPV6_V6ONLY keeps the IPv6 socket off IPv4 traffic, so both sockets can bind the same port.
Result<int> OpenSocket(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(OsError("socket"));
  int one = 1;
  if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  EnlargeBuffers(fd);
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
    // The error is captured before close, which could otherwise overwrite errno.
    Error e = OsError("bind");
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

// Only called on the IPv4 socket, so reading the result as sockaddr_in matches the family.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
}

// The State buffers are allocated once per receive function and reused on every call. Two threads
// must therefore not run the same function at once. The lambda's copy of the session keeps the
// descriptors open.
ReceiveFunc MakeReceiver(std::shared_ptr<Session> session, int fd) {
  struct State {
    std::array<mmsghdr, kBatch> msgs{};
    std::array<iovec, kBatch> iovs{};
    std::array<sockaddr_storage, kBatch> names{};
  };
  auto state = std::make_shared<State>();
  return [session, fd, state](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                              std::span<EndpointPtr> eps) -> Result<size_t> {
    // The batch is clamped to the shortest span and to kBatch. For example, 200 buffers with 200
    // sizes and endpoints take at most 128 datagrams.
    size_t n = std::min({packets.size(), sizes.size(), eps.size(), kBatch});
    if (n == 0) return 0;
    for (size_t i = 0; i < n; i++) {
      state->iovs[i] = {packets[i].data(), packets[i].size()};
      // The header is rebuilt each call because recvmmsg rewrites msg_namelen and the flags of the
      // previous batch.
      state->msgs[i].msg_hdr = msghdr{};
      state->msgs[i].msg_hdr.msg_iov = &state->iovs[i];
      state->msgs[i].msg_hdr.msg_iovlen = 1;
      state->msgs[i].msg_hdr.msg_name = &state->names[i];
      state->msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int got;
    for (;;) {
      if (session->closed) return Fail(ErrNetClosed);
      // MSG_WAITFORONE blocks until one datagram arrives and then takes only what is already
      // queued, so got is between 1 and n on success.
      got = ::recvmmsg(fd, state->msgs.data(), static_cast<unsigned>(n), MSG_WAITFORONE, nullptr);
      // EINTR is retried, but closed is checked again first, so a signal after Shutdown still ends
      // the call.
      if (got < 0 && errno == EINTR) continue;
      break;
    }
    // Checked before got < 0, so whatever recvmmsg returns after shutdown is reported as
    // ErrNetClosed.
    if (session->closed) return Fail(ErrNetClosed);
    if (got < 0) return Fail(OsError("recvmmsg"));
    for (int i = 0; i < got; i++) {
      sizes[i] = state->msgs[i].msg_len;
      // Reuse the endpoint object when nobody else holds it: no allocation per datagram.
      UdpEndpoint* ep = eps[i] && eps[i].use_count() == 1 ? dynamic_cast<UdpEndpoint*>(eps[i].get()) : nullptr;
      if (!ep) {
        auto fresh = std::make_shared<UdpEndpoint>();
        ep = fresh.get();
        eps[i] = std::move(fresh);
      }
      ep->SetRaw(state->names[i]);
    }
    return static_cast<size_t>(got);
  };
}

// mu_ guards session_ and mark_. Send copies the session pointer under the lock and does its
// system calls without it.
class UdpBind final : public Bind {
 public:
  // With port 0 the kernel picks the IPv4 port, and IPv6 is asked for that same port. For example,
  // Open(0) may give 40123 to both. If the IPv6 socket fails, it is skipped without an error, and
  // the result of ApplyMark is ignored here.
  Result<BindOpenResult> Open(uint16_t port) override {
    std::lock_guard lock(mu_);
    if (session_) return Fail(ErrBindAlreadyOpen);
    auto session = std::make_shared<Session>();
    auto fd4 = OpenSocket(AF_INET, port);
    if (!fd4) return Fail(fd4.error());
    session->fd4 = *fd4;
    uint16_t actual = LocalPort(*fd4);
    // IPv6 is optional: a host without it still speaks IPv4.
    if (auto fd6 = OpenSocket(AF_INET6, actual)) session->fd6 = *fd6;
    if (mark_ != 0) ApplyMark(*session);
    BindOpenResult out;
    out.port = actual;
    // Receive functions come IPv4 first, then IPv6 when present.
    out.receivers.push_back(MakeReceiver(session, session->fd4));
    if (session->fd6 >= 0) out.receivers.push_back(MakeReceiver(session, session->fd6));
    // Stored last, so an Open that fails on the IPv4 socket leaves the binding closed, and the
    // Session's destructor releases whatever was opened.
    session_ = std::move(session);
    return out;
  }

  // The session is detached under the lock and shut down outside it. The descriptors close later,
  // when the receive functions drop their copies. A second Close finds nothing and succeeds.
  Status Close() override {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      s = std::move(session_);
    }
    if (s) s->Shutdown();
    return {};
  }

  // The mark is kept while closed and applied by the next Open, but only when it is non-zero. On
  // an open binding, even 0 is applied.
  Status SetMark(uint32_t mark) override {
    std::lock_guard lock(mu_);
    mark_ = mark;
    if (session_) return ApplyMark(*session_);
    return {};
  }

  // Every datagram in the call goes to the one endpoint. Its family picks the socket, so an IPv6
  // destination fails when only IPv4 opened.
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& ep) override {
    if (datagrams.empty()) return {};
    auto* dst = dynamic_cast<const UdpEndpoint*>(&ep);
    if (!dst) return Fail(ErrWrongEndpointType);
    std::shared_ptr<Session> s;
    {
      std::lock_guard lock(mu_);
      s = session_;
    }
    if (!s || s->closed) return Fail(ErrNetClosed);
    int fd = dst->Is4() ? s->fd4 : s->fd6;
    if (fd < 0) return Fail("no IPv6 socket");
    // gso lives in the session, so after a fallback the next Open tries segmentation again.
    if (s->gso) {
      auto st = SendSegmented(fd, datagrams, *dst);
      // A path that cannot segment (EIO from the device) gets plain batches from now on.
      if (st || !Is(st.error(), kGsoUnsupported)) return st;
      s->gso = false;
    }
    return SendBatch(fd, datagrams, *dst);
  }

  // The endpoint text is whatever netip::AddrPort::Parse accepts. The error quotes the text and
  // wraps the parse error.
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = netip::AddrPort::Parse(text);
    if (!ap) return Fail(Errorf("invalid endpoint %q: %w", text, ap.error()));
    return EndpointPtr(std::make_shared<UdpEndpoint>(*ap));
  }

  size_t BatchSize() override { return kBatch; }

 private:
  // Runs of equal-sized datagrams leave as one UDP_SEGMENT send each: one trip through
  // the stack per run instead of per datagram.
  static Status SendSegmented(int fd, std::span<const std::span<const uint8_t>> datagrams,
                              const UdpEndpoint& dst) {
    // Up to 64 segments and 65000 bytes per send keep each segmented send under the 64 KiB UDP
    // datagram limit.
    constexpr size_t kMaxSegments = 64, kMaxBytes = 65000;
    // Per-thread vectors avoid allocating on every send. The pointers taken into iovs and controls
    // stay valid because nothing resizes them before SendAll returns.
    thread_local std::vector<mmsghdr> msgs;
    thread_local std::vector<iovec> iovs;
    thread_local std::vector<std::array<char, CMSG_SPACE(sizeof(uint16_t))>> controls;
    msgs.clear();
    iovs.resize(datagrams.size());
    // One control buffer per datagram is enough, since runs never outnumber datagrams.
    controls.resize(datagrams.size());
    for (size_t i = 0; i < datagrams.size(); i++) iovs[i] = {const_cast<uint8_t*>(datagrams[i].data()), datagrams[i].size()};
    // Example: sizes 1400, 1400, 1400, 900, 1400 give one run of four (three of 1400 plus a
    // shorter last one of 900, 5100 bytes), then the final 1400 alone, because its predecessor is
    // not 1400.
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
      // A run of one goes without a control message, as an ordinary datagram. UDP_SEGMENT makes
      // the kernel cut the joined iovecs into size-byte datagrams, with the last possibly shorter.
      if (j - i > 1) {
        // Indexed by message count, so each message gets its own control buffer.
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

  // One message per datagram, all to the same address.
  static Status SendBatch(int fd, std::span<const std::span<const uint8_t>> datagrams, const UdpEndpoint& dst) {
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

  // sendmmsg until every message went or failed; the first error is returned.
  static Status SendAll(int fd, std::vector<mmsghdr>& msgs, bool segmented) {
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

  // Stops at the first setsockopt failure, so a failing IPv4 socket leaves the IPv6 socket
  // unmarked.
  Status ApplyMark(Session& s) {
    int mark = static_cast<int>(mark_);
    for (int fd : {s.fd4, s.fd6}) {
      if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) < 0)
        return Fail(OsError("SO_MARK"));
    }
    return {};
  }

  std::mutex mu_;
  std::shared_ptr<Session> session_;
  uint32_t mark_ = 0;
};

}  // namespace

// Each call gives an independent, unopened binding.
std::shared_ptr<Bind> NewUdpBind() { return std::make_shared<UdpBind>(); }

}  // namespace tavrin::wg
