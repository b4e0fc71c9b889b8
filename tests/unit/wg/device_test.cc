// Two devices joined by an in-memory wire: handshakes, data both ways, cryptokey routing,
// replays and the cookie reply under load, through the device's own threads.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "wg/device.h"
#include "wg/messages.h"
#include "wg/primitives.h"

namespace tavrin::wg {
namespace {

using namespace std::chrono_literals;
using Packet = std::vector<uint8_t>;

// A blocking queue that Close releases.
class Queue {
 public:
  void Push(Packet p) {
    std::lock_guard l(mu_);
    items_.push_back(std::move(p));
    cv_.notify_all();
  }
  // Waits for an item; false once closed and empty.
  bool Pop(Packet& out, std::chrono::milliseconds timeout = 24h) {
    std::unique_lock l(mu_);
    if (!cv_.wait_for(l, timeout, [this] { return closed_ || !items_.empty(); })) return false;
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }
  bool TryPop(Packet& out) { return Pop(out, 0ms); }
  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> items_;
  bool closed_ = false;
};

class MemTun : public Tun {
 public:
  Queue toDevice, fromDevice;
  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    Packet p;
    if (!toDevice.Pop(p)) return Fail(ErrTunClosed);
    std::copy(p.begin(), p.end(), bufs[0].begin() + static_cast<long>(offset));
    sizes[0] = p.size();
    return 1;
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    for (auto& b : bufs) fromDevice.Push(Packet(b.begin() + static_cast<long>(offset), b.end()));
    return bufs.size();
  }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("mem0"); }
  size_t BatchSize() override { return 16; }
  Status Close() override {
    toDevice.Close();
    return {};
  }
};

class MemEndpoint : public Endpoint {
 public:
  explicit MemEndpoint(std::string name) : name_(std::move(name)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return ""; }
  std::string DstToString() const override { return name_; }
  std::vector<uint8_t> DstToBytes() const override { return {name_.begin(), name_.end()}; }
  netip::Addr DstIP() const override { return {}; }
  netip::Addr SrcIP() const override { return {}; }
  bool SameDst(const Endpoint& o) const override { return o.DstToString() == name_; }

 private:
  std::string name_;
};

// Datagrams sent go to `wire` (the other side's inbox) and are recorded in `sent`.
class MemBind : public Bind {
 public:
  explicit MemBind(std::string self) : self_(std::move(self)) {}
  std::shared_ptr<Queue> inbox = std::make_shared<Queue>();
  std::shared_ptr<Queue> wire;
  Queue sent;

  Result<BindOpenResult> Open(uint16_t port) override {
    BindOpenResult r;
    r.port = port ? port : 1;
    auto in = inbox;
    std::string from = peerName;
    r.receivers.push_back([in, from](std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                     std::span<EndpointPtr> eps) -> Result<size_t> {
      Packet p;
      if (!in->Pop(p)) return Fail(ErrNetClosed);
      std::copy(p.begin(), p.end(), bufs[0].begin());
      sizes[0] = p.size();
      eps[0] = std::make_shared<MemEndpoint>(from);
      return 1;
    });
    return r;
  }
  Status Close() override {
    inbox->Close();
    return {};
  }
  Status SetMark(uint32_t) override { return {}; }
  Status Send(std::span<const std::span<const uint8_t>> datagrams, const Endpoint&) override {
    for (auto d : datagrams) {
      sent.Push(Packet(d.begin(), d.end()));
      if (wire) wire->Push(Packet(d.begin(), d.end()));
    }
    return {};
  }
  Result<EndpointPtr> ParseEndpoint(std::string_view text) override {
    return EndpointPtr(std::make_shared<MemEndpoint>(std::string(text)));
  }
  size_t BatchSize() override { return 16; }
  std::string peerName;  // how datagrams arriving here name their sender

 private:
  std::string self_;
};

std::string HexOf(const Key& k) {
  std::string s;
  char b[3];
  for (uint8_t x : k) {
    std::snprintf(b, sizeof b, "%02x", x);
    s += b;
  }
  return s;
}

// An IPv4 UDP packet from src to dst (last octets of 10.0.0.0/24) with a payload.
Packet Ipv4(uint8_t src, uint8_t dst, std::string payload) {
  Packet p(28 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  p[12] = 10, p[15] = src, p[16] = 10, p[19] = dst;
  std::copy(payload.begin(), payload.end(), p.begin() + 28);
  return p;
}

struct Side {
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  std::shared_ptr<MemBind> bind;
  std::unique_ptr<Device> dev;
  Key priv = NewPrivateKey();
  Key pub = PublicKeyOf(priv);
  explicit Side(const std::string& name) : bind(std::make_shared<MemBind>(name)) {
    dev = Device::Create(tun, bind, Logger{});
  }
};

class Devices : public ::testing::Test {
 protected:
  Devices() {
    a.bind->wire = b.bind->inbox;
    b.bind->wire = a.bind->inbox;
    a.bind->peerName = "b";
    b.bind->peerName = "a";
    EXPECT_TRUE(a.dev->IpcSet("private_key=" + HexOf(a.priv) + "\npublic_key=" + HexOf(b.pub) +
                              "\nendpoint=b\nallowed_ip=10.0.0.2/32\n"));
    EXPECT_TRUE(b.dev->IpcSet("private_key=" + HexOf(b.priv) + "\npublic_key=" + HexOf(a.pub) +
                              "\nallowed_ip=10.0.0.1/32\n"));
    EXPECT_TRUE(a.dev->Up());
    EXPECT_TRUE(b.dev->Up());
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

}  // namespace
}  // namespace tavrin::wg
