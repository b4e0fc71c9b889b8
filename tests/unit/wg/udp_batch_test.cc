// Batched sends with segmentation offload over real sockets, in a network namespace of the
// test's own whose loopback has a small MTU: there a run of datagrams longer than the MTU
// cannot leave segmented, though each datagram alone can (fragmented).
#include "wg/udp_batch.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace tavrin::wg {
namespace {

constexpr int kLoopbackMTU = 1280;

// Moves the calling thread into a fresh network namespace with loopback up at kLoopbackMTU,
// and back on destruction; the namespace goes with its last socket.
class PrivateLoopback {
 public:
  PrivateLoopback() {
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (home_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ifr.ifr_mtu = kLoopbackMTU;
    bool ok = ::ioctl(s, SIOCSIFMTU, &ifr) == 0;
    ifr.ifr_flags = IFF_UP;
    ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    if (!ok) error_ = std::string("loopback: ") + std::strerror(errno);
    ::close(s);
  }
  ~PrivateLoopback() {
    if (home_ >= 0) {
      (void)::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
  }
  const std::string& error() const { return error_; }

 private:
  int home_ = -1;
  std::string error_;
};

// A socket bound on 127.0.0.1 that collects what arrives.
struct Receiver {
  SocketFd fd = OpenUdpSocket(AF_INET, 0).value();
  ~Receiver() { CloseSocket(fd); }
  SockAddr Addr() const { return SockAddr(*netip::AddrPort::Parse("127.0.0.1:" + std::to_string(LocalPort(fd)))); }
  // Every datagram that arrives within a short wait after the last.
  std::vector<std::string> Drain() const {
    std::vector<std::string> out;
    pollfd p{fd, POLLIN, 0};
    std::vector<char> buf(65536);
    while (::poll(&p, 1, 500) > 0) {
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      out.emplace_back(buf.data(), static_cast<size_t>(n));
    }
    return out;
  }
};

std::vector<std::string> Datagrams(std::initializer_list<std::pair<size_t, size_t>> runs) {
  std::vector<std::string> out;
  for (auto [count, size] : runs) {
    for (size_t i = 0; i < count; i++) out.push_back(std::string(size, static_cast<char>('a' + out.size())));
  }
  return out;
}

Status Send(SocketFd fd, const std::vector<std::string>& datagrams, const SockAddr& to, std::atomic<bool>& gso) {
  std::vector<std::span<const uint8_t>> spans;
  for (const auto& d : datagrams) spans.emplace_back(reinterpret_cast<const uint8_t*>(d.data()), d.size());
  return SendDatagrams(fd, spans, to, gso);
}

TEST(SendDatagrams, APathRefusingSegmentsGetsPlainDatagramsAndOffloadStaysOnForOthers) {
  PrivateLoopback ns;
  ASSERT_EQ(ns.error(), "");
  Receiver rx;
  SocketFd tx = OpenUdpSocket(AF_INET, 0).value();
  std::atomic<bool> gso{true};

  struct Case {
    const char* name;
    std::vector<std::string> datagrams;
  } cases[] = {
      {"segmented run within the MTU", Datagrams({{4, 600}})},
      {"run longer than the MTU", Datagrams({{3, kLoopbackMTU + 100}})},
      {"accepted run, then a refused one", Datagrams({{3, 100}, {3, kLoopbackMTU + 100}})},
      {"refused run, then an accepted one", Datagrams({{2, kLoopbackMTU + 100}, {3, 200}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Send(tx, c.datagrams, rx.Addr(), gso);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(rx.Drain(), c.datagrams) << "every datagram arrives whole, in order";
    EXPECT_TRUE(gso.load()) << "one path's refusal keeps offload for the others";
  }

  // Port 0 is refused segmented or not: reported, and still no reason to give up offload.
  auto zero = SockAddr(*netip::AddrPort::Parse("127.0.0.1:0"));
  EXPECT_FALSE(Send(tx, Datagrams({{3, 100}}), zero, gso));
  EXPECT_TRUE(gso.load());
  CloseSocket(tx);
}

}  // namespace
}  // namespace tavrin::wg
