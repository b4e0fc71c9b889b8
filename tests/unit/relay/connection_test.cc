// The relay connection against a stand-in relay on loopback that reads at its own pace, and
// against a DNS server that never answers.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "base/encoding.h"
#include "identity.h"
#include "relay/client.h"
#include "relay/handshake.h"

namespace tavrin::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

using testing::Identity;
using testing::NewIdentity;

// Answers the handshake without checking the proof, then reads what the node sends at
// bytesPerSecond, or nothing while paused. Its receive buffer is small, so the pace reaches the
// node's socket instead of vanishing into the kernel.
class PacedRelay {
 public:
  explicit PacedRelay(size_t bytesPerSecond) : acceptor_(io_), rate_(bytesPerSecond) {
    acceptor_.open(tcp::v4());
    acceptor_.set_option(asio::socket_base::receive_buffer_size(8192));
    acceptor_.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    acceptor_.listen();
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  size_t received() const { return received_.load(); }
  void Pause() { paused_ = true; }

 private:
  void Serve(std::stop_token stop) {
    tcp::socket s(io_);
    boost::system::error_code ec;
    acceptor_.accept(s, ec);
    if (ec) return;
    std::vector<uint8_t> hello(4 + 1 + 2);
    asio::read(s, asio::buffer(hello), ec);
    for (;;) {
      auto parsed = ParseHello(hello);
      if (ec || !parsed) return;
      if (parsed->hello) break;
      size_t have = hello.size();
      hello.resize(parsed->NeedBytes);
      asio::read(s, asio::buffer(hello.data() + have, hello.size() - have), ec);
    }
    auto key = crypto::GenerateKeyPair();
    if (!key) return;
    asio::write(s, asio::buffer(EncodeChallenge(key->PublicKey, Challenge{})), ec);
    std::array<uint8_t, kResponseSize> response;
    asio::read(s, asio::buffer(response), ec);
    if (ec) return;
    s.non_blocking(true);
    constexpr auto kTick = 10ms;
    std::vector<uint8_t> buf(rate_ * kTick.count() / 1000);
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(kTick);
      if (paused_) continue;
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::would_block) continue;
      if (ec) return;
      received_ += n;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  size_t rate_;
  std::atomic<size_t> received_{0};
  std::atomic<bool> paused_{false};
  std::jthread thread_;
};

ClientTimings StallAfter(std::chrono::nanoseconds limit) {
  ClientTimings t;
  t.connection.writeTimeout = limit;
  return t;
}

// A link draining at 128 KB/s takes 2 s for one 256 KiB batch; with a 1 s stall limit (as 32
// KB/s would be with the usual 5 s) the connection must live on as long as bytes keep moving,
// and end once they stop.
TEST(RelayConnection, ASlowLinkStaysUpWhileItDrainsAndBreaksOnceItStalls) {
  PacedRelay relay(128 * 1024);
  Identity a = NewIdentity();
  auto client = NewDERPClient(relay.address(), a.key, "", a.pair.PrivateKey, StallAfter(1s));
  ASSERT_TRUE(client);
  auto& c = **client;
  ASSERT_TRUE(c.Connect(WithTimeout(Context::Background(), 5s).first));

  const std::vector<uint8_t> packet(1400, 0x5a);
  auto until = steady::now() + 3s;
  int sent = 0;
  while (steady::now() < until) {
    auto ok = c.Send(a.key, packet);
    ASSERT_TRUE(ok) << "after " << sent << " packets, " << relay.received() << " bytes read: " << ok.error().message();
    ++sent;
  }
  EXPECT_TRUE(c.Connected());
  EXPECT_GT(relay.received(), size_t{256 * 1024});

  relay.Pause();
  Status last;
  auto giveUp = steady::now() + 60s;
  while (last && steady::now() < giveUp) last = c.Send(a.key, packet);
  ASSERT_FALSE(last) << "a relay that stopped reading was never noticed";
  EXPECT_EQ(last.error().message(), "relay: write timeout");
  EXPECT_FALSE(c.Connected());
}

// A UDP socket that takes DNS queries and never answers.
class SilentDNS {
 public:
  SilentDNS() : socket_(io_, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    socket_.non_blocking(true);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }
  // True once a query came in.
  bool AwaitQuery(std::chrono::milliseconds timeout) {
    std::array<uint8_t, 512> buf;
    asio::ip::udp::endpoint from;
    for (auto end = steady::now() + timeout; steady::now() < end; std::this_thread::sleep_for(10ms)) {
      boost::system::error_code ec;
      if (socket_.receive_from(asio::buffer(buf), from, 0, ec) > 0 && !ec) return true;
    }
    return false;
  }

 private:
  asio::io_context io_;
  asio::ip::udp::socket socket_;
};

// Left alone, the lookup would wait out the resolver's own retries, far longer than an attempt.
TEST(RelayConnection, ASilentResolverHoldsUpNeitherTheAttemptNorTheTeardown) {
  Identity a = NewIdentity();
  SilentDNS dns;
  ClientTimings t;
  t.dnsServers = dns.address();
  t.backoff.attemptBudget = 300ms;
  const std::string server = "relay.silent-dns.test:443";

  {  // The attempt's deadline ends the lookup.
    auto client = NewDERPClient(server, a.key, "", a.pair.PrivateKey, t).value();
    auto start = steady::now();
    auto ok = client->Connect(WithTimeout(Context::Background(), 300ms).first);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "dial tcp " + server + ": i/o timeout");
    EXPECT_LT(steady::now() - start, 3s);
  }

  // Cancelling the run ends a lookup in flight, and the client goes at once.
  t.backoff.attemptBudget = 60s;
  auto client = NewDERPClient(server, a.key, "", a.pair.PrivateKey, t).value();
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::jthread run([client, ctx] { client->Run(ctx); });
  ASSERT_TRUE(dns.AwaitQuery(5s));
  auto start = steady::now();
  cancel();
  run.join();
  client.reset();
  EXPECT_LT(steady::now() - start, 3s);
}

}  // namespace
}  // namespace tavrin::relay
