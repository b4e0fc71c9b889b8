// A relay client and raw handshakes against the relay server of tavrin-devcontrol on loopback:
// forwarding between admitted nodes, refusals, the client's reconnection lines, many nodes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <cstring>
#include <thread>

#include "base/accept_backoff.h"
#include "base/encoding.h"
#include "base/log.h"
#include "crypto/hash.h"
#include "relay/client.h"
#include "relay/handshake.h"
#include "support/descriptor_shortage.h"
#include "support/silent_connections.h"
#include "relay_queue.h"
#include "relay_server.h"
#include "relay_token.h"
#include "store.h"

namespace tavrin::relay {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using devcontrol::RelayServer;
using testing::ClosedByServer;
using testing::Silent;
namespace v1 = ::tavrin::v1;

const std::string kSecret = "relay test secret";

struct Node {
  crypto::KeyPair pair;
  std::string key;
};

Node NewNode() {
  auto pair = crypto::GenerateKeyPair();
  EXPECT_TRUE(pair);
  return {*pair, Base64Encode(pair->PublicKey)};
}

std::string Token(const std::string& nodeKey, std::chrono::seconds ttl = 1h) {
  return devcontrol::MintRelayToken(devcontrol::NodeIdOf(nodeKey), std::chrono::system_clock::now() + ttl,
                                    crypto::AsBytes(kSecret));
}

// The control plane's view of the mesh, whose decisions the relay follows.
struct Mesh {
  devcontrol::Store store;

  explicit Mesh(bool manualApproval = false) : store({.auth_keys = {"key"}, .manual_approval = manualApproval}) {}

  // A node registered with the control plane.
  Node Join() {
    Node n = NewNode();
    v1::RegisterNodeRequest req;
    req.set_node_key(n.key);
    req.set_auth_key("key");
    EXPECT_TRUE(store.Register(req));
    return n;
  }

  std::unique_ptr<RelayServer> StartServer(const std::string& listen = "127.0.0.1:0") {
    auto server = RelayServer::Start(listen, {.relay_secret = kSecret, .store = &store});
    EXPECT_TRUE(server) << server.error().message();
    return server ? std::move(*server) : nullptr;
  }
};

// The client's log lines, waited for by content.
class Lines {
 public:
  Logf Sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
  }
  // True once `count` lines contain text.
  bool WaitFor(const std::string& text, int count = 1, std::chrono::seconds timeout = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return Count(text) >= count; });
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (auto& l : lines_) all += l + "\n";
    return all;
  }

 private:
  int Count(const std::string& text) const {
    return std::ranges::count_if(lines_, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A client running its connection loop until the test ends.
struct RunningClient {
  std::shared_ptr<DERPClient> client;
  Lines lines;
  CancelFunc cancel;
  std::jthread run;

  RunningClient(const std::string& server, const Node& node, const std::string& token, ClientTimings timings = {}) {
    auto c = NewDERPClient(server, node.key, token, node.pair.PrivateKey, timings);
    EXPECT_TRUE(c);
    client = *c;
    client->SetLogger(lines.Sink());
    auto [ctx, cancelRun] = WithCancel(Context::Background());
    cancel = cancelRun;
    run = std::jthread([c = client, ctx] { c->Run(ctx); });
  }
  ~RunningClient() {
    cancel();
    run.join();
  }
};

ClientTimings Quick() {
  ClientTimings t;
  t.backoff.initial = 50ms;
  t.backoff.max = 400ms;
  return t;
}

// Receives packets until one of size n arrives (keepalives never reach Receive).
std::vector<uint8_t> ReceiveOne(DERPClient& c, KeyHashBytes& from) {
  std::vector<uint8_t> buf(70000);
  auto n = c.Receive(from, buf);
  EXPECT_TRUE(n);
  buf.resize(n ? *n : 0);
  return buf;
}

// "connected" means the proof went out; the server admits the node once it checked it. A packet
// to itself comes back only after that, since the server reads a connection in order.
void AwaitAdmitted(DERPClient& c, const Node& n) {
  std::vector<uint8_t> probe = {0xad};
  ASSERT_TRUE(c.Send(n.key, probe));
  KeyHashBytes from{};
  ASSERT_EQ(ReceiveOne(c, from), probe);
  ASSERT_EQ(from, KeyHash(n.key));
}

TEST(RelayLoopback, TwoNodesExchangePackets) {
  Mesh mesh;
  auto server = mesh.StartServer();
  Node a = mesh.Join(), b = mesh.Join();
  RunningClient ca(server->address(), a, Token(a.key)), cb(server->address(), b, Token(b.key));
  ASSERT_TRUE(ca.lines.WaitFor("connected to " + server->address())) << ca.lines.All();
  ASSERT_TRUE(cb.lines.WaitFor("connected to " + server->address())) << cb.lines.All();
  AwaitAdmitted(*ca.client, a);
  AwaitAdmitted(*cb.client, b);
  for (size_t size : {size_t{0}, size_t{1}, size_t{1420}, size_t{65535}}) {
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < size; ++i) payload[i] = static_cast<uint8_t>(i * 13 + size);
    ASSERT_TRUE(ca.client->Send(b.key, payload));
    KeyHashBytes from{};
    EXPECT_EQ(ReceiveOne(*cb.client, from), payload) << size;
    EXPECT_EQ(from, KeyHash(a.key));
    ASSERT_TRUE(cb.client->Send(a.key, payload));
    EXPECT_EQ(ReceiveOne(*ca.client, from), payload) << size;
    EXPECT_EQ(from, KeyHash(b.key));
  }
  EXPECT_EQ(ca.client->Recoveries(), 0u);
}

// A node's connection for tests that speak the protocol by hand.
class RawNode : public HandshakeStream {
 public:
  // A receive buffer of receiveBuffer bytes (0: the system's) keeps what the server sends in its
  // own queue while the node does not read.
  RawNode(asio::io_context& io, const std::string& server, int receiveBuffer = 0) : socket_(io) {
    auto colon = server.rfind(':');
    socket_.open(tcp::v4());
    if (receiveBuffer > 0) socket_.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    socket_.connect(tcp::endpoint(asio::ip::make_address(server.substr(0, colon)),
                                  static_cast<uint16_t>(std::stoi(server.substr(colon + 1)))));
    socket_.set_option(tcp::no_delay(true));
    // A read that would wait forever fails instead, so a test reports what it missed.
    timeval limit{.tv_sec = 15, .tv_usec = 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  Status Write(std::span<const uint8_t> data) override {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
    if (ec) return Fail(ec.message());
    return {};
  }
  // Straight from the socket: Asio would wait out the receive time limit.
  Status ReadFull(std::span<uint8_t> out) override {
    for (size_t got = 0; got < out.size();) {
      ssize_t n = ::recv(socket_.native_handle(), out.data() + got, out.size() - got, 0);
      if (n == 0) return Fail(std::string("EOF"));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(std::string(std::strerror(errno)));
      got += static_cast<size_t>(n);
    }
    return {};
  }
  // Reads one frame: its source hash and payload.
  Result<std::pair<KeyHashBytes, std::vector<uint8_t>>> ReadPacket() {
    FrameHeader h;
    if (auto ok = ReadFull(h); !ok) return Fail(ok.error());
    std::vector<uint8_t> payload((size_t{h[9]} << 8) | h[10]);
    if (auto ok = ReadFull(payload); !ok) return Fail(ok.error());
    KeyHashBytes from;
    std::copy_n(h.begin() + 1, 8, from.begin());
    return std::pair{from, payload};
  }
  Status SendPacket(const std::string& to, std::span<const uint8_t> payload) {
    auto h = PacketHeader(KeyHash(to), payload.size());
    std::vector<uint8_t> frame(h->begin(), h->end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return Write(frame);
  }

 private:
  tcp::socket socket_;
};

TEST(RelayLoopback, ServerRefusesBadProofsAndTokens) {
  Mesh mesh;
  auto server = mesh.StartServer();
  Node a = mesh.Join(), b = mesh.Join();
  asio::io_context io;
  struct Case {
    const char* name;
    std::string token;
    const crypto::Key* proofKey;  // whose private key makes the proof
  };
  const Case cases[] = {
      {"proof made with another node's private key", Token(a.key), &b.pair.PrivateKey},
      {"expired token", Token(a.key, -1s), &a.pair.PrivateKey},
      {"token of another node", Token(b.key), &a.pair.PrivateKey},
      {"token with a forged MAC", Token(a.key) + "x", &a.pair.PrivateKey},
      {"no token", "", &a.pair.PrivateKey},
  };
  for (const auto& c : cases) {
    RawNode raw(io, server->address());
    ASSERT_TRUE(raw.Write(*EncodeHello(a.key, c.token))) << c.name;
    std::array<uint8_t, kChallengeSize> msg;
    auto read = raw.ReadFull(msg);
    if (read) {  // the token passed: the proof must fail
      auto challenge = ParseChallenge(msg);
      ASSERT_TRUE(challenge) << c.name;
      auto proof = handshakeMAC(a.key, *c.proofKey, challenge->ServerKey, challenge->Nonce);
      ASSERT_TRUE(proof);
      ASSERT_TRUE(raw.Write(*EncodeResponse(*proof)));
      auto after = raw.ReadPacket();
      ASSERT_FALSE(after) << c.name;
      EXPECT_EQ(after.error().message(), "EOF") << c.name;
    } else {
      EXPECT_EQ(read.error().message(), "EOF") << c.name;
    }
  }
}

TEST(RelayLoopback, ExpiredTokenIsExplainedOnEveryRefusal) {
  Mesh mesh;
  auto server = mesh.StartServer();
  Node a = mesh.Join();
  RunningClient c(server->address(), a, Token(a.key, -3600s), Quick());
  ASSERT_TRUE(c.lines.WaitFor("handshake refused and the membership token expired at ", 3)) << c.lines.All();
  EXPECT_TRUE(c.lines.WaitFor(server->address() + " refused the session: relay: handshake failed: ")) << c.lines.All();
  EXPECT_FALSE(c.client->Connected());
}

TEST(RelayLoopback, ReconnectsAfterTheServerRestarts) {
  Mesh mesh;
  auto server = mesh.StartServer();
  const std::string addr = server->address();
  Node a = mesh.Join(), b = mesh.Join();
  RunningClient ca(addr, a, Token(a.key), Quick());
  ASSERT_TRUE(ca.lines.WaitFor("connected to " + addr)) << ca.lines.All();
  server.reset();
  ASSERT_TRUE(ca.lines.WaitFor("session to " + addr + " lost after ")) << ca.lines.All();
  ASSERT_TRUE(ca.lines.WaitFor(addr + " unreachable: dial tcp " + addr + ": ")) << ca.lines.All();
  std::this_thread::sleep_for(500ms);  // a few failed attempts
  server = mesh.StartServer(addr);
  ASSERT_TRUE(server);
  ASSERT_TRUE(ca.lines.WaitFor("connected to " + addr + " after ")) << ca.lines.All();
  EXPECT_TRUE(ca.lines.WaitFor(" failed attempts)")) << ca.lines.All();
  EXPECT_EQ(ca.client->Recoveries(), 1u);

  RunningClient cb(addr, b, Token(b.key), Quick());
  ASSERT_TRUE(cb.lines.WaitFor("connected to " + addr)) << cb.lines.All();
  AwaitAdmitted(*ca.client, a);
  AwaitAdmitted(*cb.client, b);
  std::vector<uint8_t> payload = {1, 2, 3};
  ASSERT_TRUE(ca.client->Send(b.key, payload));
  KeyHashBytes from;
  EXPECT_EQ(ReceiveOne(*cb.client, from), payload);
}

TEST(RelayLoopback, ANetworkChangeStartsAFreshConnection) {
  Mesh mesh;
  auto server = mesh.StartServer();
  const std::string addr = server->address();
  Node a = mesh.Join(), b = mesh.Join();
  RunningClient ca(addr, a, Token(a.key), Quick());
  RunningClient cb(addr, b, Token(b.key), Quick());
  ASSERT_TRUE(ca.lines.WaitFor("connected to " + addr)) << ca.lines.All();
  ASSERT_TRUE(cb.lines.WaitFor("connected to " + addr)) << cb.lines.All();
  ca.client->NetworkChanged();
  ASSERT_TRUE(ca.lines.WaitFor("session to " + addr + " lost after ")) << ca.lines.All();
  ASSERT_TRUE(ca.lines.WaitFor("connected to " + addr + " after ")) << ca.lines.All();
  AwaitAdmitted(*ca.client, a);
  AwaitAdmitted(*cb.client, b);
  std::vector<uint8_t> payload = {4, 5, 6};
  ASSERT_TRUE(cb.client->Send(a.key, payload));
  KeyHashBytes from;
  EXPECT_EQ(ReceiveOne(*ca.client, from), payload);
}

TEST(RelayLoopback, AServerThatNeverAnswersEndsTheAttemptAtTheDeadline) {
  asio::io_context io;
  tcp::acceptor silent(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string addr = "127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  Node a = NewNode();
  auto client = NewDERPClient(addr, a.key, Token(a.key), a.pair.PrivateKey);
  ASSERT_TRUE(client);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto ok = (*client)->Connect(ctx);
  ASSERT_FALSE(ok);
  EXPECT_TRUE(IsHandshakeFailure(ok.error()));
  EXPECT_EQ(ok.error().message(), "relay: handshake failed: i/o timeout");
  EXPECT_FALSE((*client)->Connected());
}

TEST(RelayLoopback, FiveHundredNodesAtOnce) {
  constexpr int kNodes = 500;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_cur < 2 * kNodes + 64) {
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 4 * kNodes);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  }
  ASSERT_GE(lim.rlim_cur, rlim_t{2 * kNodes + 64}) << "too few file descriptors for the test";
  Mesh mesh;
  auto server = mesh.StartServer();
  asio::io_context io;
  std::vector<Node> nodes;
  std::vector<std::unique_ptr<RawNode>> conns;
  for (int i = 0; i < kNodes; ++i) {
    nodes.push_back(mesh.Join());
    conns.push_back(std::make_unique<RawNode>(io, server->address()));
    ASSERT_TRUE(WriteHandshake(*conns.back(), nodes.back().key, Token(nodes.back().key), nodes.back().pair.PrivateKey));
    // Its packet to itself comes back once the server admitted it.
    ASSERT_TRUE(conns.back()->SendPacket(nodes.back().key, crypto::AsBytes("self")));
    auto self = conns.back()->ReadPacket();
    ASSERT_TRUE(self) << i << ": " << self.error().message();
    ASSERT_EQ(self->first, KeyHash(nodes.back().key));
  }
  // Then every node sends to the next, all connections open; each packet arrives labelled with
  // its sender.
  for (int i = 0; i < kNodes; ++i) {
    std::string text = "from " + std::to_string(i);
    ASSERT_TRUE(conns[i]->SendPacket(nodes[(i + 1) % kNodes].key, crypto::AsBytes(text)));
  }
  for (int i = 0; i < kNodes; ++i) {
    int sender = (i + kNodes - 1) % kNodes;
    auto got = conns[i]->ReadPacket();
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(got->first, KeyHash(nodes[sender].key)) << i;
    EXPECT_EQ(std::string(got->second.begin(), got->second.end()), "from " + std::to_string(sender));
  }
}

// The node's handshake over raw, then its packet to itself, which comes back once the server
// admitted it.
Status JoinRelay(RawNode& raw, const Node& n) {
  if (auto ok = WriteHandshake(raw, n.key, Token(n.key), n.pair.PrivateKey); !ok) return ok;
  if (auto ok = raw.SendPacket(n.key, crypto::AsBytes("self")); !ok) return ok;
  auto self = raw.ReadPacket();
  if (!self) return Fail(self.error());
  if (self->first != KeyHash(n.key)) return Fail(std::string("the packet to itself came back from another node"));
  return {};
}

using Decision = std::function<void(devcontrol::Store&, const std::string& nodeKey)>;

TEST(RelayLoopback, AdmitsOnlyNodesTheControlPlaneLetsUseTheRelay) {
  Mesh mesh(/*manualApproval=*/true);
  auto server = mesh.StartServer();
  asio::io_context io;
  auto approve = [](devcontrol::Store& s, const std::string& k) { ASSERT_TRUE(s.Approve(k)); };
  auto access = [&](v1::RelayAccess a) {
    return [=](devcontrol::Store& s, const std::string& k) {
      approve(s, k);
      ASSERT_TRUE(s.SetRelayAccess(k, a));
    };
  };
  struct Case {
    const char* name;
    Decision decide;
    bool admitted;
  };
  const Case cases[] = {
      {"approved", approve, true},
      {"relay access unspecified", access(v1::RELAY_ACCESS_UNSPECIFIED), true},
      {"pending approval", [](devcontrol::Store&, const std::string&) {}, false},
      {"key expired",
       [&](devcontrol::Store& s, const std::string& k) {
         approve(s, k);
         ASSERT_TRUE(s.Expire(k));
       },
       false},
      {"session revoked",
       [&](devcontrol::Store& s, const std::string& k) {
         approve(s, k);
         ASSERT_TRUE(s.Revoke(k));
       },
       false},
      {"removed from the mesh",
       [&](devcontrol::Store& s, const std::string& k) {
         approve(s, k);
         ASSERT_TRUE(s.Remove(k));
       },
       false},
      {"relay access restricted by policy", access(v1::RELAY_ACCESS_RESTRICTED_BY_POLICY), false},
      {"relay access unavailable", access(v1::RELAY_ACCESS_UNAVAILABLE), false},
  };
  for (const auto& c : cases) {
    Node n = mesh.Join();
    c.decide(mesh.store, n.key);
    RawNode raw(io, server->address());
    auto joined = JoinRelay(raw, n);
    EXPECT_EQ(bool(joined), c.admitted) << c.name << ": " << (joined ? "" : joined.error().message());
    if (!c.admitted && !joined) {
      EXPECT_EQ(joined.error().message(), "EOF") << c.name;
    }
  }
}

TEST(RelayLoopback, ANodeThatLosesItsRightToTheRelayIsDisconnected) {
  Mesh mesh;
  auto server = mesh.StartServer();
  asio::io_context io;
  Node bystander = mesh.Join();
  RawNode other(io, server->address());
  ASSERT_TRUE(JoinRelay(other, bystander));
  struct Case {
    const char* name;
    Decision withdraw;
  };
  const Case cases[] = {
      {"session revoked", [](devcontrol::Store& s, const std::string& k) { ASSERT_TRUE(s.Revoke(k)); }},
      {"key expired", [](devcontrol::Store& s, const std::string& k) { ASSERT_TRUE(s.Expire(k)); }},
      {"removed from the mesh", [](devcontrol::Store& s, const std::string& k) { ASSERT_TRUE(s.Remove(k)); }},
      {"relay access restricted",
       [](devcontrol::Store& s, const std::string& k) {
         ASSERT_TRUE(s.SetRelayAccess(k, v1::RELAY_ACCESS_RESTRICTED_BY_POLICY));
       }},
      {"relay access unavailable",
       [](devcontrol::Store& s, const std::string& k) {
         ASSERT_TRUE(s.SetRelayAccess(k, v1::RELAY_ACCESS_UNAVAILABLE));
       }},
  };
  for (const auto& c : cases) {
    Node n = mesh.Join();
    RawNode raw(io, server->address());
    ASSERT_TRUE(JoinRelay(raw, n)) << c.name;
    c.withdraw(mesh.store, n.key);
    auto after = raw.ReadPacket();
    ASSERT_FALSE(after) << c.name << ": still connected";
    EXPECT_EQ(after.error().message(), "EOF") << c.name;
  }
  // Changes that leave a node its rights leave its connection alone.
  ASSERT_TRUE(mesh.store.SetRelayAccess(bystander.key, v1::RELAY_ACCESS_ENABLED));
  ASSERT_TRUE(mesh.store.UpdateEndpoints(devcontrol::NodeIdOf(bystander.key), {"192.0.2.1:41641"}));
  std::this_thread::sleep_for(300ms);  // past the server's look at the change
  ASSERT_TRUE(other.SendPacket(bystander.key, crypto::AsBytes("still here")));
  auto echo = other.ReadPacket();
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_EQ(std::string(echo->second.begin(), echo->second.end()), "still here");
}

uint32_t Sequence(std::span<const uint8_t> payload) {
  return payload.size() < 4 ? UINT32_MAX
                            : (uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) |
                                  (uint32_t{payload[2]} << 8) | payload[3];
}

std::vector<uint8_t> Numbered(uint32_t seq, size_t size) {
  std::vector<uint8_t> p(size, 0xee);
  p[0] = static_cast<uint8_t>(seq >> 24);
  p[1] = static_cast<uint8_t>(seq >> 16);
  p[2] = static_cast<uint8_t>(seq >> 8);
  p[3] = static_cast<uint8_t>(seq);
  return p;
}

TEST(RelayLoopback, AFloodingSenderDoesNotStarveAnotherSenderToTheSameNode) {
  Mesh mesh;
  auto server = mesh.StartServer();
  asio::io_context io;
  Node flooder = mesh.Join(), quiet = mesh.Join(), dest = mesh.Join();
  RawNode rf(io, server->address()), rq(io, server->address()), rd(io, server->address(), 4096);
  ASSERT_TRUE(JoinRelay(rf, flooder));
  ASSERT_TRUE(JoinRelay(rq, quiet));
  ASSERT_TRUE(JoinRelay(rd, dest));

  // The destination reads nothing while the flood fills the kernel's buffers and the server's
  // queue for it many times over; a packet to itself after each burst shows the server has
  // taken in what came before.
  constexpr uint32_t kFlood = 2048, kQuiet = 20;
  for (uint32_t i = 0; i < kFlood; ++i) ASSERT_TRUE(rf.SendPacket(dest.key, Numbered(i, 8192)));
  ASSERT_TRUE(rf.SendPacket(flooder.key, crypto::AsBytes("sync")));
  ASSERT_TRUE(rf.ReadPacket());
  // Together larger than one flood frame, so they cannot all slip into the room a full queue
  // has left.
  for (uint32_t i = 0; i < kQuiet; ++i) ASSERT_TRUE(rq.SendPacket(dest.key, Numbered(i, 1400)));
  ASSERT_TRUE(rq.SendPacket(quiet.key, crypto::AsBytes("sync")));
  ASSERT_TRUE(rq.ReadPacket());

  uint32_t quietSeen = 0, flooded = 0;
  int64_t lastFlood = -1;
  while (quietSeen < kQuiet) {
    auto got = rd.ReadPacket();
    ASSERT_TRUE(got) << "got " << quietSeen << " of the quiet sender's packets and " << flooded
                     << " of the flood's: " << got.error().message();
    uint32_t seq = Sequence(got->second);
    if (got->first == KeyHash(quiet.key)) {
      ASSERT_EQ(seq, quietSeen) << "the quiet sender's packets out of order or lost";
      ++quietSeen;
    } else {
      ASSERT_EQ(got->first, KeyHash(flooder.key));
      ASSERT_GT(int64_t{seq}, lastFlood) << "the flood's packets out of order";
      lastFlood = seq;
      ++flooded;
    }
  }
  EXPECT_LT(flooded, kFlood) << "the flood was never held back, so the test showed nothing";
}

TEST(RelayQueue, TakesTurnsKeepsEachSendersOrderAndDropsFromTheLongest) {
  using devcontrol::RelayQueue;
  const KeyHashBytes a{1}, b{2}, c{3};
  auto frame = [](uint8_t seq, size_t size) { return std::vector<uint8_t>(size, seq); };
  const std::vector<uint8_t> header(kFrameHeaderSize, 0);
  // The batch as (fill byte of each frame); headers are zero, payloads filled with their number.
  auto take = [&](RelayQueue& q, size_t batch) {
    std::vector<uint8_t> out;
    q.Take(out, batch);
    std::vector<int> seqs;
    for (size_t at = 0; at < out.size();) {
      at += kFrameHeaderSize;
      seqs.push_back(out[at]);
      while (at < out.size() && out[at] != 0) ++at;
    }
    return seqs;
  };

  RelayQueue q(1000);
  // a floods: ten frames of 100 bytes fill it.
  for (uint8_t i = 1; i <= 9; ++i) EXPECT_EQ(q.Push(a, header, frame(i, 89)), 0u);
  EXPECT_EQ(q.Push(a, header, frame(10, 89)), 0u);
  EXPECT_EQ(q.bytes(), 1000u);
  // a's next frame is its own loss; b and c make room at a's newest frames instead.
  EXPECT_EQ(q.Push(a, header, frame(11, 89)), 1u);
  EXPECT_EQ(q.Push(b, header, frame(21, 89)), 1u);
  EXPECT_EQ(q.Push(c, header, frame(31, 89)), 1u);
  EXPECT_EQ(q.Push(b, header, frame(22, 89)), 1u);
  EXPECT_EQ(q.bytes(), 1000u);
  // Turns: one frame each; each sender's own order kept; a lost 8, 9 and 10.
  EXPECT_EQ(take(q, 500), (std::vector<int>{1, 21, 31, 2, 22}));
  EXPECT_EQ(take(q, 10000), (std::vector<int>{3, 4, 5, 6, 7}));
  EXPECT_TRUE(q.empty());
  // A frame larger than the whole queue is refused, not queued.
  RelayQueue small(50);
  EXPECT_EQ(small.Push(a, header, frame(1, 89)), 1u);
  EXPECT_TRUE(small.empty());
}

// Lines the process logs while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { log::SetSink(nullptr); }
  size_t Count(const std::string& text) {
    std::lock_guard lock(mu_);
    return std::ranges::count_if(lines_, [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

tcp::endpoint EndpointOf(const std::string& hostPort) {
  auto colon = hostPort.rfind(':');
  return {asio::ip::make_address(hostPort.substr(0, colon)), static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1)))};
}

// Admits a node fresh to the mesh over a fresh connection: its packet to itself comes back.
void ExpectAdmitted(asio::io_context& io, Mesh& mesh, const std::string& server) {
  Node n = mesh.Join();
  RawNode raw(io, server);
  ASSERT_TRUE(WriteHandshake(raw, n.key, Token(n.key), n.pair.PrivateKey));
  ASSERT_TRUE(raw.SendPacket(n.key, crypto::AsBytes("self")));
  auto self = raw.ReadPacket();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(self->first, KeyHash(n.key));
}

// Connections that never finish their handshake hold the server's descriptors until their
// deadline; they are capped per source address and in total, so nobody can run the server
// out of descriptors with them.
TEST(RelayLoopback, ConnectionsInTheirHandshakeAreCappedPerAddressAndInTotal) {
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 2048);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
  CapturedLog log;
  Mesh mesh;
  auto server = mesh.StartServer();
  asio::io_context io;
  std::vector<tcp::socket> first, others, last;
  for (int i = 0; i < 20; i++) first.push_back(Silent(io, server->address(), "127.0.0.1"));
  // 15 more addresses with 16 each fill the 256 slots.
  for (int a = 2; a <= 16; a++) {
    for (int i = 0; i < 16; i++) others.push_back(Silent(io, server->address(), "127.0.0." + std::to_string(a)));
  }
  last.push_back(Silent(io, server->address(), "127.0.0.17"));
  std::this_thread::sleep_for(500ms);  // the server has taken them all
  EXPECT_EQ(ClosedByServer(first), 4) << "16 from one address";
  EXPECT_EQ(ClosedByServer(others), 0);
  EXPECT_EQ(ClosedByServer(last), 1) << "256 in all";
  EXPECT_EQ(log.Count("refusing new ones"), 2u) << "one line per episode";

  // Once they are gone, nodes are admitted again.
  first.clear();
  others.clear();
  std::this_thread::sleep_for(200ms);
  ExpectAdmitted(io, mesh, server->address());
}

// Clients that arrive while the process is out of descriptors wait; the server neither spins
// nor floods its log, and admits them once descriptors return.
TEST(RelayLoopback, OutOfDescriptorsDelaysConnectionsWithOneLogLine) {
  CapturedLog log;
  Mesh mesh;
  auto server = mesh.StartServer();
  asio::io_context io;
  ExpectAdmitted(io, mesh, server->address());
  tavrin::fakes::DescriptorShortage shortage;
  std::vector<tcp::socket> waiting;
  for (int i = 0; i < 3; i++) {
    waiting.emplace_back(io);
    waiting.back().open(tcp::v4());
  }
  ASSERT_GT(shortage.Fill(), 0u);
  for (auto& s : waiting) s.connect(EndpointOf(server->address()));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log.Count("relay: accept"), 1u);
  shortage.Free(100000);
  waiting.clear();
  ExpectAdmitted(io, mesh, server->address());
  // The episode ends at the first accept after a calm spell.
  std::this_thread::sleep_for(AcceptBackoff::kCalm);
  ExpectAdmitted(io, mesh, server->address());
  EXPECT_EQ(log.Count("relay: accepting again"), 1u);
}

}  // namespace
}  // namespace tavrin::relay
