// The plain UDP binding over Winsock, on loopback: batches both ways with their senders, the
// wake-up of a waiting receiver on Close, and receives that outlast an ICMP error.
#include <winsock2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "wg/bind.h"
#include "wg/os_error.h"
#include "wg/udp_batch.h"

namespace tavrin::wg {
namespace {

// An open binding with its receivers and the buffers one receive call fills.
struct Opened {
  std::shared_ptr<Bind> bind = NewUdpBind();
  BindOpenResult open;
  std::vector<std::vector<uint8_t>> storage = std::vector<std::vector<uint8_t>>(16, std::vector<uint8_t>(1500));
  std::vector<std::span<uint8_t>> bufs{storage.begin(), storage.end()};
  std::vector<size_t> sizes = std::vector<size_t>(16);
  std::vector<EndpointPtr> eps = std::vector<EndpointPtr>(16);

  Error Open() {
    auto r = bind->Open(0);
    if (!r) return r.error();
    open = std::move(*r);
    return {};
  }
  ~Opened() { (void)bind->Close(); }

  // Receives on the IPv4 receiver until `want` datagrams came (or an error).
  Result<std::vector<std::string>> Collect(size_t want) {
    std::vector<std::string> got;
    while (got.size() < want) {
      auto n = open.receivers[0](bufs, sizes, eps);
      if (!n) return Fail(n.error());
      for (size_t i = 0; i < *n; ++i) {
        got.push_back(std::string(bufs[i].begin(), bufs[i].begin() + sizes[i]) + " from " + eps[i]->DstToString());
      }
    }
    return got;
  }
};

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(UdpBindWindows, DatagramsCrossLoopbackInBatchesWithTheirSender) {
  Opened a, b;
  for (Opened* o : {&a, &b}) {
    Error e = o->Open();
    ASSERT_FALSE(e) << e.message();
  }
  auto to = b.bind->ParseEndpoint(Format("127.0.0.1:%d", int64_t{b.open.port}));
  ASSERT_TRUE(to.has_value()) << to.error().message();
  const std::vector<std::vector<uint8_t>> out = {bytes("one"), bytes("two"), bytes("three")};
  std::vector<std::span<const uint8_t>> spans(out.begin(), out.end());
  ASSERT_TRUE(a.bind->Send(spans, **to).has_value());
  auto got = b.Collect(out.size());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const std::string from = Format(" from 127.0.0.1:%d", int64_t{a.open.port});
  EXPECT_EQ(*got, (std::vector<std::string>{"one" + from, "two" + from, "three" + from}));
}

TEST(UdpBindWindows, CloseWakesAWaitingReceiver) {
  Opened a;
  ASSERT_FALSE(a.Open());
  Result<std::vector<std::string>> got = std::vector<std::string>{};
  std::jthread receiver([&] { got = a.Collect(1); });
  Sleep(100);  // lets the receiver start waiting; a Close before that must end it just the same
  ASSERT_TRUE(a.bind->Close().has_value());
  receiver.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(Is(got.error(), ErrNetClosed)) << got.error().message();
}

// Windows reports a port-unreachable answer as a reset on the next receive unless told not to.
TEST(UdpBindWindows, UnreachablePeerDoesNotFailLaterReceives) {
  Opened a, b;
  ASSERT_FALSE(a.Open());
  ASSERT_FALSE(b.Open());
  auto closed = OpenUdpSocket(AF_INET, 0);
  ASSERT_TRUE(closed.has_value()) << closed.error().message();
  const uint16_t deadPort = LocalPort(*closed);
  CloseSocket(*closed);
  auto dead = a.bind->ParseEndpoint(Format("127.0.0.1:%d", int64_t{deadPort}));
  const std::vector<uint8_t> lost = bytes("lost");
  std::vector<std::span<const uint8_t>> one{lost};
  (void)a.bind->Send(one, **dead);
  Sleep(50);  // time for the ICMP answer to come back

  auto self = b.bind->ParseEndpoint(Format("127.0.0.1:%d", int64_t{a.open.port}));
  const std::vector<uint8_t> hello = bytes("hello");
  std::vector<std::span<const uint8_t>> greeting{hello};
  ASSERT_TRUE(b.bind->Send(greeting, **self).has_value());
  auto got = a.Collect(1);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->front(), Format("hello from 127.0.0.1:%d", int64_t{b.open.port}));
}

TEST(SocketErrorWindows, TransientSocketErrorsStayTransient) {
  struct Case {
    int wsa;
    bool transient;
  };
  const Case cases[] = {
      {WSAEWOULDBLOCK, true}, {WSAECONNRESET, true}, {WSAENETRESET, true}, {WSAENETUNREACH, true}, {WSAEHOSTUNREACH, true},
      {WSAENOBUFS, true},     {WSAENOTSOCK, false},  {WSAEINVAL, false},
  };
  for (const Case& c : cases) {
    WSASetLastError(c.wsa);
    EXPECT_EQ(IsTransient(SocketError("recvfrom")), c.transient) << c.wsa;
  }
}

}  // namespace
}  // namespace tavrin::wg
