// Two devices joined by an in-memory wire: handshakes, data both ways, cryptokey routing,
// replays and the cookie reply under load, through the device's own threads.
#include <gtest/gtest.h>

#include <thread>

#include "mem_link.h"
#include "wg/device.h"
#include "wg/messages.h"
#include "wg/primitives.h"

namespace tavrin::wg {
namespace {

using namespace std::chrono_literals;
using namespace fakes;

struct Side {
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  std::shared_ptr<MemBind> bind;
  std::unique_ptr<Device> dev;
  Key priv = NewPrivateKey();
  Key pub = PublicKeyOf(priv);
  explicit Side(const std::string& name, const TimerConfig& timers = {}) : bind(std::make_shared<MemBind>(name)) {
    dev = Device::Create(tun, bind, Logger{}, timers);
  }
};

// a knows b's endpoint, b learns a's from the handshake; both up. The wires are the caller's.
void ConfigurePair(Side& a, Side& b) {
  a.bind->peerName = "b";
  b.bind->peerName = "a";
  EXPECT_TRUE(a.dev->IpcSet("private_key=" + HexOf(a.priv) + "\npublic_key=" + HexOf(b.pub) +
                            "\nendpoint=b\nallowed_ip=10.0.0.2/32\n"));
  EXPECT_TRUE(b.dev->IpcSet("private_key=" + HexOf(b.priv) + "\npublic_key=" + HexOf(a.pub) +
                            "\nallowed_ip=10.0.0.1/32\n"));
  EXPECT_TRUE(a.dev->Up());
  EXPECT_TRUE(b.dev->Up());
}

class Devices : public ::testing::Test {
 protected:
  Devices() {
    a.bind->wire = b.bind->inbox;
    b.bind->wire = a.bind->inbox;
    ConfigurePair(a, b);
  }
  ~Devices() override {
    a.dev->Close();
    b.dev->Close();
  }
  static bool Receive(Side& s, Packet& out) { return s.tun->fromDevice.Pop(out, 5s); }
  static std::string Field(Device& d, const std::string& key) {
    std::string dump = d.IpcGet().value_or("");
    auto at = dump.find(key + "=");
    return at == std::string::npos ? "" : dump.substr(at + key.size() + 1, dump.find('\n', at) - at - key.size() - 1);
  }
  Side a{"a"}, b{"b"};
};

TEST_F(Devices, PacketsFlowBothWaysAfterTheHandshake) {
  // The first packet waits for the handshake and is then delivered.
  a.tun->toDevice.Push(Ipv4(1, 2, "hello b"));
  Packet got;
  ASSERT_TRUE(Receive(b, got));
  EXPECT_EQ(got, Ipv4(1, 2, "hello b")) << "padding stripped, bytes intact";
  // b learned a's endpoint from the handshake and answers on the confirmed session.
  b.tun->toDevice.Push(Ipv4(2, 1, "hello a"));
  ASSERT_TRUE(Receive(a, got));
  EXPECT_EQ(got, Ipv4(2, 1, "hello a"));

  EXPECT_EQ(Field(*b.dev, "endpoint"), "a");
  EXPECT_NE(Field(*a.dev, "last_handshake_time_sec"), "0");
  EXPECT_NE(Field(*b.dev, "last_handshake_time_sec"), "0");
  // Counters move just after the send returns, so they may trail the delivery a little.
  auto counted = [&] {
    return std::stoull(Field(*a.dev, "tx_bytes")) > 148u + 32u && std::stoull(Field(*a.dev, "rx_bytes")) > 92u + 32u;
  };
  for (int i = 0; i < 100 && !counted(); i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(counted()) << Field(*a.dev, "tx_bytes") << " " << Field(*a.dev, "rx_bytes");
}

TEST_F(Devices, RoutingAndReplayRulesDropPackets) {
  a.tun->toDevice.Push(Ipv4(1, 2, "first"));
  Packet got;
  ASSERT_TRUE(Receive(b, got));

  // No peer routes 10.0.0.9: nothing is sent.
  a.tun->toDevice.Push(Ipv4(1, 9, "nowhere"));
  // A source address b does not route to a is dropped on arrival.
  a.tun->toDevice.Push(Ipv4(7, 2, "spoofed"));
  a.tun->toDevice.Push(Ipv4(1, 2, "last"));
  ASSERT_TRUE(Receive(b, got));
  EXPECT_EQ(got, Ipv4(1, 2, "last"));

  // A transport datagram delivered again is a replay.
  Packet sent, lastData;
  while (a.bind->sent.TryPop(sent))
    if (sent[0] == 4 && sent.size() > kTransportMinSize) lastData = sent;
  ASSERT_FALSE(lastData.empty());
  b.bind->inbox->Push(lastData);
  a.tun->toDevice.Push(Ipv4(1, 2, "after"));
  ASSERT_TRUE(Receive(b, got));
  EXPECT_EQ(got, Ipv4(1, 2, "after")) << "the replayed packet must not come out";
  EXPECT_FALSE(b.tun->fromDevice.Pop(got, 200ms));
}

TEST_F(Devices, ReplacingPeersKeepsTheSessionsOfPeersNamedAgain) {
  a.tun->toDevice.Push(Ipv4(1, 2, "first"));
  Packet got;
  ASSERT_TRUE(Receive(b, got));
  std::string handshake = Field(*a.dev, "last_handshake_time_sec");
  Key other = PublicKeyOf(NewPrivateKey());
  ASSERT_TRUE(a.dev->IpcSet("public_key=" + HexOf(other) + "\nallowed_ip=10.0.0.9/32\n"));

  // A new map names b again (with new routes) and drops the other peer.
  ASSERT_TRUE(a.dev->IpcSet("replace_peers=true\npublic_key=" + HexOf(b.pub) +
                            "\nreplace_allowed_ips=true\nendpoint=b\nallowed_ip=10.0.0.2/32\nallowed_ip=10.0.1.0/24\n"));
  std::string dump = a.dev->IpcGet().value_or("");
  EXPECT_EQ(dump.find(HexOf(other)), std::string::npos) << "a peer the map no longer names is removed";
  EXPECT_NE(dump.find("allowed_ip=10.0.1.0/24"), std::string::npos);
  EXPECT_EQ(Field(*a.dev, "last_handshake_time_sec"), handshake);

  // Traffic flows at once on the kept session: no new handshake initiation is sent.
  Packet sent;
  while (a.bind->sent.TryPop(sent)) {
  }
  a.tun->toDevice.Push(Ipv4(1, 2, "still here"));
  ASSERT_TRUE(Receive(b, got));
  EXPECT_EQ(got, Ipv4(1, 2, "still here"));
  while (a.bind->sent.TryPop(sent)) EXPECT_NE(sent[0], 1) << "unexpected handshake initiation";

  // The same map again, keepalive included, sends nothing; a peer whose keepalive starts does.
  const std::string withKeepalive = "replace_peers=true\npublic_key=" + HexOf(b.pub) +
                                    "\nendpoint=b\npersistent_keepalive_interval=25\nallowed_ip=10.0.0.2/32\n";
  ASSERT_TRUE(a.dev->IpcSet(withKeepalive));
  EXPECT_TRUE(a.bind->sent.Pop(sent, 2s)) << "a keepalive that starts sends one at once";
  while (a.bind->sent.Pop(sent, 200ms)) {
  }
  ASSERT_TRUE(a.dev->IpcSet(withKeepalive));
  EXPECT_FALSE(a.bind->sent.Pop(sent, 300ms)) << "an unchanged peer was sent a keepalive";

  // replace_peers alone removes everything.
  ASSERT_TRUE(a.dev->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(a.dev->IpcGet().value_or("").find("public_key="), std::string::npos);
}

TEST_F(Devices, AnswersCookiesWhenFlooded) {
  a.tun->toDevice.Push(Ipv4(1, 2, "x"));
  Packet got;
  ASSERT_TRUE(Receive(b, got));
  Packet initiation, sent;
  while (a.bind->sent.TryPop(sent))
    if (sent[0] == 1) initiation = sent;
  ASSERT_EQ(initiation.size(), kInitiationSize);
  while (b.bind->sent.TryPop(sent)) {
  }
  // Hundreds of initiations with a valid MAC1 and no cookie: b is under load and asks
  // for proof of address instead of doing the expensive work.
  for (int i = 0; i < 600; i++) b.bind->inbox->Push(initiation);
  int cookies = 0;
  while (b.bind->sent.Pop(sent, 500ms))
    if (sent[0] == 3 && sent.size() == kCookieReplySize) cookies++;
  EXPECT_GT(cookies, 0);
}

// The control task sleeps until the earliest deadline, so each deadline the traffic arms must
// wake it: a lost initiation is retried after the rekey timeout, and data received with
// nothing to answer earns a passive keepalive. (Timers scaled: retry after 125 ms, keepalive
// after 250 ms; the test carries a's datagrams to b itself, so it can lose one.)
TEST(DeviceTimers, DeadlinesArmedByTrafficAreServedOnTime) {
  const TimerConfig timers = TimerConfig::ScaledTo(3s);
  Side a("a", timers), b("b", timers);
  b.bind->wire = a.bind->inbox;
  ConfigurePair(a, b);

  a.tun->toDevice.Push(Ipv4(1, 2, "after a retry"));
  Packet lost;
  ASSERT_TRUE(a.bind->sent.Pop(lost, 3s));
  ASSERT_EQ(lost[0], 1) << "the first datagram is the initiation, lost here";
  // From here on every datagram of a's reaches b.
  Packet got, d;
  bool delivered = false;
  for (auto until = Clock::now() + 3s; !delivered && Clock::now() < until;) {
    while (a.bind->sent.TryPop(d)) b.bind->inbox->Push(d);
    delivered = b.tun->fromDevice.Pop(got, 10ms);
  }
  ASSERT_TRUE(delivered) << "the lost initiation was not retried";
  EXPECT_EQ(got, Ipv4(1, 2, "after a retry"));

  bool keepalive = false;
  for (auto until = Clock::now() + 3s; !keepalive && Clock::now() < until;) {
    if (b.bind->sent.Pop(d, 10ms)) keepalive = d[0] == 4 && d.size() == kTransportMinSize;
  }
  EXPECT_TRUE(keepalive) << "no passive keepalive for the data received";
  a.dev->Close();
  b.dev->Close();
}

}  // namespace
}  // namespace tavrin::wg
