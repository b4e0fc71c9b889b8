// The plain UDP binding: an IPv4 and (when the system has it) an IPv6 socket on the same
// port, with the batches of udp_batch.h.
#include <algorithm>
#include <atomic>

#include "base/format.h"
#include "base/mutex.h"
#include "wg/bind.h"
#include "wg/os_error.h"
#include "wg/udp_batch.h"

namespace tavrin::wg {

const Error ErrBindAlreadyOpen = Error::Sentinel("bind is already open");
const Error ErrWrongEndpointType = Error::Sentinel("endpoint type does not correspond with bind type");
const Error ErrNetClosed = Error::Sentinel("use of closed network connection");

namespace {

// This is the most datagrams per receive call and per Send, as BatchSize reports; it also caps a
// receive below larger caller spans.
constexpr size_t kBatch = 128;
// 7 << 20 is 7 MiB, requested for each socket's buffers.
constexpr int kSocketBuffer = 7 << 20;

class UdpEndpoint final : public Endpoint {
 public:
  UdpEndpoint() = default;
  explicit UdpEndpoint(const netip::AddrPort& ap) : sa_(ap) {}

  // Takes the sender of a received datagram; IPv4-mapped IPv6 becomes IPv4.
  void SetRaw(const sockaddr_storage& ss) { sa_.SetRaw(ss); }
  const SockAddr& Addr() const { return sa_; }
  bool Is4() const { return sa_.Is4(); }

  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return sa_.AddrPort().String(); }
  std::vector<uint8_t> DstToBytes() const override {
    auto a = sa_.Addr();
    size_t n = Is4() ? 4 : 16;
    std::vector<uint8_t> out(a.bytes().begin(), a.bytes().begin() + n);
    out.push_back(static_cast<uint8_t>(sa_.Port()));
    out.push_back(static_cast<uint8_t>(sa_.Port() >> 8));
    return out;
  }
  netip::Addr DstIP() const override { return sa_.Addr(); }
  netip::Addr SrcIP() const override { return netip::Addr(); }
  // An endpoint made by another binding never compares equal.
  bool SameDst(const Endpoint& other) const override {
    auto* o = dynamic_cast<const UdpEndpoint*>(&other);
    return o && sa_.SameAs(o->sa_);
  }

 private:
  SockAddr sa_;
};

// One opening of the binding. The sockets close when the last receive function and the
// binding have let go, so a receiver never reads from a reused descriptor.
struct Session {
  SocketFd fd4 = kNoSocket;
  SocketFd fd6 = kNoSocket;
  // Set by Shutdown. Receivers check it before and after the blocking read, so a read woken by
  // Shutdown returns ErrNetClosed instead of its own error.
  std::atomic<bool> closed{false};
  std::atomic<bool> gso{true};  // UDP segmentation offload until the kernel refuses it
  ~Session() {
    if (fd4 != kNoSocket) CloseSocket(fd4);
    if (fd6 != kNoSocket) CloseSocket(fd6);
  }
  // Closes no descriptor; it only wakes blocked readers. The descriptors close in the destructor
  // once every receiver and the binding have dropped the session.
  void Shutdown() {
    closed = true;
    if (fd4 != kNoSocket) WakeReceivers(fd4);
    if (fd6 != kNoSocket) WakeReceivers(fd6);
  }
};

Result<SocketFd> OpenSocket(int family, uint16_t port) {
  auto fd = OpenUdpSocket(family, port);
  // The outcome of enlarging the buffers does not affect the result.
  if (fd) EnlargeSocketBuffers(*fd, kSocketBuffer);
  return fd;
}

ReceiveFunc MakeReceiver(std::shared_ptr<Session> session, SocketFd fd) {
  // Each receiver has its own batch buffers, so the IPv4 and IPv6 loops never share them.
  auto batch = std::make_shared<RecvBatch>(kBatch);
  return [session, fd, batch](std::span<std::span<uint8_t>> packets, std::span<size_t> sizes,
                              std::span<EndpointPtr> eps) -> Result<size_t> {
    // e.g. spans of 200 packets, sizes and endpoints still read at most 128.
    size_t n = std::min({packets.size(), sizes.size(), eps.size(), kBatch});
    if (n == 0) return 0;
    if (session->closed) return Fail(ErrNetClosed);
    auto got = batch->Read(fd, packets.first(n));
    if (session->closed) return Fail(ErrNetClosed);
    if (!got) return Fail(got.error());
    for (size_t i = 0; i < *got; i++) {
      sizes[i] = batch->Length(i);
      // Reuse the endpoint object when nobody else holds it: no allocation per datagram.
      UdpEndpoint* ep = eps[i] && eps[i].use_count() == 1 ? dynamic_cast<UdpEndpoint*>(eps[i].get()) : nullptr;
      if (!ep) {
        auto fresh = std::make_shared<UdpEndpoint>();
        ep = fresh.get();
        eps[i] = std::move(fresh);
      }
      ep->SetRaw(batch->Source(i));
    }
    return *got;
  };
}

class UdpBind final : public Bind {
 public:
  Result<BindOpenResult> Open(uint16_t port) override {
    MutexLock lock(mu_);
    // A second Open without Close fails; Close empties session_, so Open works again afterwards.
    if (session_) return Fail(ErrBindAlreadyOpen);
    auto session = std::make_shared<Session>();
    auto fd4 = OpenSocket(AF_INET, port);
    if (!fd4) return Fail(fd4.error());
    session->fd4 = *fd4;
    // With port 0 the kernel picks the port, and the IPv6 socket is then opened on that same port.
    uint16_t actual = LocalPort(*fd4);
    // IPv6 is optional: a host without it still speaks IPv4.
    if (auto fd6 = OpenSocket(AF_INET6, actual)) session->fd6 = *fd6;
    // A mark set while closed is applied to the new sockets here, and a failure to apply it does
    // not fail Open.
    if (mark_ != 0) ApplyMark(*session);
    BindOpenResult out;
    out.port = actual;
    out.receivers.push_back(MakeReceiver(session, session->fd4));
    if (session->fd6 != kNoSocket) out.receivers.push_back(MakeReceiver(session, session->fd6));
    session_ = std::move(session);
    return out;
  }

  Status Close() override {
    std::shared_ptr<Session> s;
    {
      MutexLock lock(mu_);
      // The session is taken out under the lock and shut down outside it. A second Close finds
      // nothing and succeeds.
      s = std::move(session_);
    }
    if (s) s->Shutdown();
    return {};
  }

  Status SetMark(uint32_t mark) override {
    MutexLock lock(mu_);
    mark_ = mark;
    if (session_) return ApplyMark(*session_);
    return {};
  }

  Status Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint& ep) override {
    if (datagrams.empty()) return {};
    auto* dst = dynamic_cast<const UdpEndpoint*>(&ep);
    if (!dst) return Fail(ErrWrongEndpointType);
    std::shared_ptr<Session> s;
    {
      MutexLock lock(mu_);
      // Holding a copy keeps the session's sockets open for this send even if Close runs
      // meanwhile.
      s = session_;
    }
    if (!s || s->closed) return Fail(ErrNetClosed);
    // An IPv4 destination goes out on the IPv4 socket and any other on the IPv6 one, which is
    // absent when it failed to open.
    SocketFd fd = dst->Is4() ? s->fd4 : s->fd6;
    if (fd == kNoSocket) return Fail("no IPv6 socket");
    return SendDatagrams(fd, datagrams, dst->Addr(), s->gso);
  }

  Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    auto ap = netip::AddrPort::Parse(text);
    if (!ap) return Fail(Errorf("invalid endpoint %q: %w", text, ap.error()));
    return EndpointPtr(std::make_shared<UdpEndpoint>(*ap));
  }

  size_t BatchSize() override { return kBatch; }

 private:
  // Stops at the first socket that refuses the mark, leaving any socket after it unmarked.
  Status ApplyMark(Session& s) REQUIRES(mu_) {
    for (SocketFd fd : {s.fd4, s.fd6}) {
      if (fd == kNoSocket) continue;
      if (auto st = SetSocketMark(fd, mark_); !st) return st;
    }
    return {};
  }

  Mutex mu_;
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  uint32_t mark_ GUARDED_BY(mu_) = 0;
};

}  // namespace

// Each call returns a separate binding that is not yet open.
std::shared_ptr<Bind> NewUdpBind() { return std::make_shared<UdpBind>(); }

}  // namespace tavrin::wg
