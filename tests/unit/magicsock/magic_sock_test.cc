// The socket layer over real loopback sockets: two MagicSocks, or one with plain UDP sockets
// standing in for peers, a STUN server and the relay.
#include "magicsock/magic_sock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "loopback.h"
#include "magicsock/stun.h"

namespace tavrin::magicsock {
namespace {

using namespace std::chrono_literals;
using testing::Bytes;
using testing::FakeRelay;
using testing::Identity;
using testing::IsDiscoOfType;
using testing::RawSocket;
using testing::Receiver;

// One MagicSock, open, with its log lines and, as the WireGuard device runs one from opening
// on, its receive loop (unless a test stalls it and starts it later).
struct Node {
  Identity id;
  std::shared_ptr<FakeRelay> relay;
  std::mutex linesMu;
  std::vector<std::string> lines;
  // Members are built in declaration order, so id, relay and the log storage exist before sock;
  // the constructor body then wires the logger and identity into it.
  MagicSock sock;
  uint16_t port = 0;
  // The first receive function from Open, the only one these tests drive.
  wg::ReceiveFunc recv;
  std::unique_ptr<Receiver> receiver;

  // With receiving set to false the receive loop is not started, so datagrams wait in the socket
  // and the relay queue until Receive is called.
  explicit Node(std::vector<std::string> stun = {}, MagicSock::Options opts = {}, bool receiving = true)
      : sock(std::move(stun), opts) {
    sock.SetLogger([this](std::string_view l) {
      std::lock_guard lock(linesMu);
      lines.emplace_back(l);
    });
    sock.SetIdentity(id.keys.PrivateKey, id.nodeKey);
    Open(receiving);
  }
  // Runs before any member is destroyed. Closing the relay wakes its blocked Receive, and closing
  // the socket ends the receive loop, so the Receiver, destroyed afterwards, can join its thread.
  ~Node() {
    if (relay) relay->Close();
    (void)sock.Close();
  }

  void Open(bool receiving = true) {
    // Port 0 lets the system choose a free port, which is read back from the result.
    auto opened = sock.Open(0).value();
    port = opened.port;
    recv = opened.receivers.at(0);
    if (receiving) Receive();
  }
  // Assigning destroys any earlier Receiver, whose destructor joins its thread; that returns only
  // because the earlier socket was already closed.
  void Receive() { receiver = std::make_unique<Receiver>(recv); }
  // The flag sets what FakeRelay::Connected reports and whether its Send succeeds; the link is
  // then handed to the socket.
  void UseRelay(bool connected) {
    relay = std::make_shared<FakeRelay>();
    relay->SetConnected(connected);
    sock.SetDERPClient(relay);
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port); }

  // Searches a fresh PeerPaths snapshot by node key; a key with no entry yields nullopt.
  std::optional<PathInfo> PathTo(const std::string& nodeKey) const {
    for (PathInfo& p : sock.PeerPaths()) {
      if (p.NodeKey == nodeKey) return p;
    }
    return std::nullopt;
  }
  bool Logged(const std::string& line) {
    std::lock_guard lock(linesMu);
    return std::ranges::find(lines, line) != lines.end();
  }
  // Each string becomes one datagram of a single batch, all sent to the endpoint that
  // ParseEndpoint gives for the key.
  Status Send(const std::string& nodeKey, const std::vector<std::string>& datagrams) {
    std::vector<std::vector<uint8_t>> bytes;
    for (const auto& d : datagrams) bytes.push_back(Bytes(d));
    std::vector<std::span<const uint8_t>> spans(bytes.begin(), bytes.end());
    return sock.Send(spans, *sock.ParseEndpoint(nodeKey).value());
  }
};

// Polls cond for up to 5 seconds.
template <typename F>
bool Eventually(F cond) {
  // The check after the loop gives the condition one last chance once the 5 seconds are up.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

netip::AddrPort AP(const std::string& text) { return netip::AddrPort::Parse(text).value(); }

// A ping from `from` to `to`, signed with their pair's key.
std::vector<uint8_t> Ping(const Identity& from, const Identity& to, uint64_t sendTime) {
  // Signed with the key derived from the sender's private key and the receiver's public key; the
  // echo field is 0 for a ping.
  auto f = encodeDisco(from.nodeKey, DiscoType::Ping, sendTime, 0, from.PairKey(to));
  return {f.begin(), f.end()};
}

// Makes sock learn `via` as peer's direct path: an authentic ping from there, answered.
void LearnDirectPath(const Identity& peer, Node& node, const RawSocket& via) {
  // Send time 42 is arbitrary; a pong reaching via shows the socket accepted the ping sent from
  // that address.
  via.SendTo(node.port, Ping(peer, node.id, 42));
  // Other traffic that reaches via, such as the socket's own pings, is skipped until a pong
  // arrives.
  auto pong = via.RecvMatching([](const auto& d) { return IsDiscoOfType(d.data, DiscoType::Pong); }, 3s);
  ASSERT_TRUE(pong) << "the ping was answered";
}

TEST(MagicSock, TwoSocketsFindADirectPathByDiscoAndCarryData) {
  Node a, b;
  a.sock.UpdatePeers({{b.id.nodeKey, {b.addr()}}});
  b.sock.UpdatePeers({{a.id.nodeKey, {a.addr()}}});
  a.sock.NetworkChanged();  // ping now instead of at the first tick
  b.sock.NetworkChanged();

  // One 5-second deadline is shared by both waits below.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
  ASSERT_TRUE(a.sock.WaitForDirectPath(ctx));
  ASSERT_TRUE(b.sock.WaitForDirectPath(ctx));
  // A direct path alone sets no RTT; this waits until a positive RTT is recorded, which the
  // message ties to a's ping being answered.
  ASSERT_TRUE(Eventually([&] { return a.PathTo(b.id.nodeKey)->RTT > 0ns; })) << "a's ping was answered";

  PathInfo path = *a.PathTo(b.id.nodeKey);
  EXPECT_EQ(path.Path, PathType::Direct);
  EXPECT_EQ(String(path.Path), "direct");
  EXPECT_EQ(path.DirectAddr, AP(b.addr()));
  EXPECT_LT(path.RTT, 1s);
  EXPECT_TRUE(path.LastDirect.has_value());
  EXPECT_THAT(path.Candidates, ::testing::ElementsAre(AP(b.addr())));

  // A leading byte of 4 marks transport data, which the socket hands to the device; both datagrams
  // must reach b in order.
  ASSERT_TRUE(a.Send(b.id.nodeKey, {"\x04one", "\x04two"}));
  for (std::string want : {"\x04one", "\x04two"}) {
    auto got = b.receiver->Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, want);
    EXPECT_EQ(got->peer, a.id.nodeKey) << "the endpoint names the sender by node key";
  }
}

TEST(MagicSock, OnlyWireGuardDatagramsFromAnAttributedAddressReachTheDevice) {
  Node a;
  Identity b;
  RawSocket claimed, stranger;
  a.sock.UpdatePeers({{b.nodeKey, {claimed.addr()}}});

  // An 8-byte STUN-like header, padded to 20 bytes with 9s and sent from the attributed address,
  // must still not reach the device.
  std::vector<uint8_t> stunLooking = {0x01, 0x01, 0, 0, 0x21, 0x12, 0xA4, 0x42};
  stunLooking.resize(20, 9);
  // Starts with the disco magic and has the full frame size, but is not a valid frame.
  std::vector<uint8_t> discoSized = Bytes("DISC");
  discoSized.resize(kDiscoFrameSize, 4);
  struct Case {
    const char* name;
    const RawSocket& from;
    std::vector<uint8_t> datagram;
    bool delivered;
  };
  const Case cases[] = {
      {"wireguard from the peer's candidate", claimed, Bytes("\x04\x00\x00\x00payload"), true},
      {"wireguard from an unknown address", stranger, Bytes("\x04\x00\x00\x00payload"), false},
      {"short disco magic", claimed, Bytes("DISC"), false},
      {"disco-sized junk", claimed, discoSized, false},
      {"stun cookie", claimed, stunLooking, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.from.SendTo(a.port, c.datagram);
    // Sent right after the case's datagram from an attributed address, so it is always delivered
    // and marks the end of what the case sent.
    claimed.SendTo(a.port, Bytes("\x04marker"));
    auto first = a.receiver->Next();
    ASSERT_TRUE(first);
    if (c.delivered) {
      EXPECT_EQ(first->data, testing::Text(c.datagram));
      EXPECT_EQ(first->peer, b.nodeKey);
      first = a.receiver->Next();
      ASSERT_TRUE(first);
    }
    EXPECT_EQ(first->data, "\x04marker") << "datagrams arrive in order, so anything before it was dropped";
  }
}

TEST(MagicSock, OnlyAuthenticDiscoFramesMoveThePathOrGetAnswers) {
  Node a;
  Identity b, c;
  RawSocket candidate;
  a.sock.UpdatePeers({{b.nodeKey, {candidate.addr()}}});

  auto frame = [&](const Identity& sender, const DiscoKey& key, uint64_t sendTime) {
    auto f = encodeDisco(sender.nodeKey, DiscoType::Ping, sendTime, 0, key);
    return std::vector<uint8_t>(f.begin(), f.end());
  };
  // Flips the lowest bit of one byte, so the length and every other byte stay the same.
  auto flip = [](std::vector<uint8_t> f, size_t at) {
    f[at] ^= 0x01;
    return f;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    bool accepted;
  };
  // Send times 1000 to 1005 make each frame distinct. Offsets 32, 23 and 71 are the bytes the case
  // names call the reserved byte, part of the send time and part of the HMAC; changing any of them
  // must fail verification.
  const Case cases[] = {
      {"authentic", frame(b, b.PairKey(a.id), 1000), true},
      {"reserved byte 32 changed", flip(frame(b, b.PairKey(a.id), 1001), 32), false},
      {"send time changed", flip(frame(b, b.PairKey(a.id), 1002), 23), false},
      {"HMAC changed", flip(frame(b, b.PairKey(a.id), 1003), 71), false},
      {"signed with another pair's key", frame(b, b.PairKey(c), 1004), false},
      {"from a node that is no peer", frame(c, c.PairKey(a.id), 1005), false},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    RawSocket from;  // a fresh address: the path moves here only if the frame is taken
    from.SendTo(a.port, cs.frame);
    from.SendTo(a.port, Bytes("\x04via-new-address"));
    // Sent from the configured candidate, which stays the path when the frame is refused, so this
    // datagram is checked last in both branches.
    candidate.SendTo(a.port, Bytes("\x04via-candidate"));
    auto first = a.receiver->Next();
    ASSERT_TRUE(first);
    // A zero wait: only a pong that already arrived by the time the first data datagram was
    // delivered counts.
    auto pong = from.Recv(0ms);
    if (cs.accepted) {
      EXPECT_EQ(first->data, "\x04via-new-address") << "the ping's source became the direct path";
      ASSERT_TRUE(pong);
      auto hdr = parseDisco(pong->data);
      ASSERT_TRUE(hdr);
      EXPECT_EQ(hdr->type, DiscoType::Pong);
      // The pong echoes the ping's send time so the pinger can match it to its ping.
      EXPECT_EQ(hdr->echo, parseDisco(cs.frame)->sendTime);
      // It verifies under the pair key that b derives, so b could check it.
      EXPECT_TRUE(verifyDisco(pong->data, b.PairKey(a.id)));
      first = a.receiver->Next();
      ASSERT_TRUE(first);
    } else {
      EXPECT_FALSE(pong) << "no answer";
    }
    EXPECT_EQ(first->data, "\x04via-candidate");
  }
}

TEST(MagicSock, SendPrefersDirectThenRelayThenFirstCandidate) {
  enum class Relay { None, Up, Down };
  enum class Want { Direct, Relay, FirstCandidate, NoPath };
  struct Case {
    const char* name;
    bool direct;
    Relay relay;
    bool candidates;
    Want want;
    bool routeDirectThroughTunnel = false;
    // 44 s keeps a learned direct path valid and 45 s makes it stale, so these cases bracket the
    // staleness limit.
    std::chrono::seconds later{0};  // how far the clock moves after the path was learned
  };
  const Case cases[] = {
      {"direct path over the relay", true, Relay::Up, true, Want::Direct},
      {"relay without a direct path", false, Relay::Up, true, Want::Relay},
      {"relay once the direct address is routed through the tunnel", true, Relay::Up, false, Want::Relay, true},
      {"direct path still valid at 44 s", true, Relay::Up, true, Want::Direct, false, 44s},
      {"relay once the direct path went stale at 45 s", true, Relay::Up, true, Want::Relay, false, 45s},
      {"first candidate once stale and the relay is down", true, Relay::Down, true, Want::FirstCandidate, false, 45s},
      {"first candidate while the relay is down", false, Relay::Down, true, Want::FirstCandidate},
      {"first candidate without a relay", false, Relay::None, true, Want::FirstCandidate},
      {"nothing left", false, Relay::Down, false, Want::NoPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the clock lambda, so the test can age a's view of time after setup without
    // touching the real clock.
    auto offset = std::make_shared<std::atomic<Clock::duration>>(Clock::duration{0});
    Node a({}, MagicSock::Options{.clock = [offset] { return Clock::now() + offset->load(); }});
    Identity b;
    RawSocket first, second, direct;
    std::vector<std::string> cands;
    if (c.candidates) cands = {first.addr(), second.addr()};
    a.sock.UpdatePeers({{b.nodeKey, cands}});
    if (c.relay != Relay::None) a.UseRelay(c.relay == Relay::Up);
    // The path is learned at offset 0, and the offset stored next then ages it by the case's
    // amount.
    if (c.direct) LearnDirectPath(b, a, direct);
    offset->store(c.later);
    if (c.routeDirectThroughTunnel) {
      a.sock.SetTunnelPrefixes({netip::Prefix::Parse("127.0.0.0/8").value()});
      EXPECT_TRUE(a.Logged("dropping direct path " + direct.addr() + " to " + b.nodeKey.substr(0, 8) +
                           "…: it is now routed through the tunnel")) << "logged";
    }

    // The separate literals stop the "d" of "data" from being read as another hex digit of \x04.
    auto st = a.Send(b.nodeKey, {"\x04" "data"});
    if (c.want == Want::NoPath) {
      ASSERT_FALSE(st);
      EXPECT_TRUE(Is(st.error(), ErrNoPath));
      EXPECT_EQ(st.error().message(), "magicsock: no path to peer");
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    // The socket may also send disco frames to the same address; only a non-disco datagram counts.
    auto isData = [](const auto& d) { return !isDiscoFrame(d.data); };
    if (c.want == Want::Relay) {
      auto sent = a.relay->WaitSent([](const FakeRelay::Sent& s) { return !isDiscoFrame(s.payload); }, 3s);
      ASSERT_TRUE(sent);
      EXPECT_EQ(sent->nodeKey, b.nodeKey);
      EXPECT_EQ(testing::Text(sent->payload), "\x04" "data");
      continue;
    }
    // Any case not already handled expects either the direct socket or the first candidate; second
    // is never read.
    const RawSocket& target = c.want == Want::Direct ? direct : first;
    auto got = target.RecvMatching(isData, 3s);
    ASSERT_TRUE(got);
    EXPECT_EQ(testing::Text(got->data), "\x04" "data");
    // The data must leave from the MagicSock's own port.
    EXPECT_EQ(got->fromPort, a.port);
  }
}

// A lost handshake message costs the peer's 5 s retry. On a direct path a copy goes through the
// relay while it is up; without one, the relay carries it and a copy goes to the first listed
// address, since the far side's relay link may be down (it reconnects after its own network
// change). Other traffic takes one path.
TEST(MagicSock, HandshakeMessagesTakeASecondPath) {
  // Byte 0 carries the type and bytes 1 to 3 are zero; the cases treat 148 and 92 as the sizes of
  // a real initiation and response.
  auto message = [](uint8_t type, size_t size) {
    std::string m(size, '\x5a');
    m[0] = static_cast<char>(type);
    m[1] = m[2] = m[3] = '\0';
    return m;
  };
  struct Case {
    const char* name;
    std::string datagram;
    bool copied;
  };
  const Case cases[] = {
      {"initiation", message(1, 148), true},
      {"response", message(2, 92), true},
      {"cookie reply", message(3, 64), false},
      {"transport data", message(4, 64), false},
      {"initiation-typed but the wrong size", message(1, 92), false},
  };
  auto notDisco = [](const auto& d) { return !isDiscoFrame(d.data); };
  auto relayedNotDisco = [](const FakeRelay::Sent& s) { return !isDiscoFrame(s.payload); };
  for (bool directKnown : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (directKnown ? ", direct path" : ", relay path"));
      Node a;
      Identity b;
      RawSocket direct, listed;
      a.sock.UpdatePeers({{b.nodeKey, {listed.addr()}}});
      a.UseRelay(true);
      if (directKnown) LearnDirectPath(b, a, direct);

      ASSERT_TRUE(a.Send(b.nodeKey, {c.datagram}));
      // Copies are handed over before Send returns.
      auto relayed = a.relay->WaitSent(relayedNotDisco, directKnown ? 0ms : 3s);
      // On a direct path data always goes direct, so it gets 3 s; on the relay path a copy to the
      // listed address is only possible, so 200 ms bounds that wait.
      auto sentDirect = (directKnown ? direct : listed).RecvMatching(notDisco, directKnown ? 3s : 200ms);
      // On the relay path the relay always carries the datagram; on a direct path it gets a copy
      // only of handshake messages, and the listed address likewise gets one only of those.
      EXPECT_EQ(relayed.has_value(), !directKnown || c.copied);
      EXPECT_EQ(sentDirect.has_value(), directKnown || c.copied);
      if (relayed) {
        EXPECT_EQ(relayed->nodeKey, b.nodeKey);
        EXPECT_EQ(testing::Text(relayed->payload), c.datagram);
      }
      if (sentDirect) {
        EXPECT_EQ(testing::Text(sentDirect->data), c.datagram);
      }
    }
  }
}

TEST(MagicSock, RefusesWhatItCannotAddress) {
  Node a;
  Identity stranger;
  auto empty = a.sock.ParseEndpoint("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "magicsock: empty endpoint");

  // Parsing the same key twice yields the same endpoint pointer.
  EXPECT_EQ(a.sock.ParseEndpoint(stranger.nodeKey).value(), a.sock.ParseEndpoint(stranger.nodeKey).value())
      << "one endpoint object per node key";
  // DstToBytes gives the key's hash bytes, while DstToString gives the key text.
  KeyHashBytes hash = KeyHash(stranger.nodeKey);
  EXPECT_EQ(a.sock.ParseEndpoint(stranger.nodeKey).value()->DstToBytes(), std::vector<uint8_t>(hash.begin(), hash.end()));
  EXPECT_EQ(a.sock.ParseEndpoint(stranger.nodeKey).value()->DstToString(), stranger.nodeKey);

  // Parsing works for any non-empty key, but sending needs the key to be a known peer.
  auto unknown = a.Send(stranger.nodeKey, {"\x04x"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "magicsock: unknown peer");

  // An endpoint from a plain UDP bind belongs to no MagicSock, so Send refuses it by type.
  auto foreign = wg::NewUdpBind()->ParseEndpoint("127.0.0.1:9").value();
  std::vector<uint8_t> d = Bytes("\x04x");
  std::vector<std::span<const uint8_t>> batch = {d};
  auto wrong = a.sock.Send(batch, *foreign);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(Is(wrong.error(), wg::ErrWrongEndpointType));
}

// Relayed datagrams as the relay reader sees them, then a relayed ping: its pong shows the
// reader has gone past everything before it.
void RelayAndWaitForTheReader(Node& node, const Identity& from, const std::vector<std::string>& datagrams) {
  // Each datagram and then the ping are injected in order into the FIFO inbox, which the relay
  // reader drains one by one.
  for (const std::string& d : datagrams) node.relay->Inject(KeyHash(from.nodeKey), Bytes(d));
  node.relay->Inject(KeyHash(from.nodeKey), Ping(from, node.id, 99));
  // A pong on the relay shows the reader got past every datagram injected before the ping.
  auto pong = node.relay->WaitSent([](const FakeRelay::Sent& s) { return IsDiscoOfType(s.payload, DiscoType::Pong); }, 3s);
  ASSERT_TRUE(pong) << "the relay reader answered the ping";
}

std::vector<std::string> Numbered(int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; i++) out.push_back("\x04#" + std::to_string(i));
  return out;
}

TEST(MagicSock, AFullRelayQueueDropsWithoutStallingTheRelayReader) {
  // No receive loop runs, so relayed datagrams pile up in the queue.
  Node a({}, {}, /*receiving=*/false);
  a.UseRelay(true);
  Identity b;
  a.sock.UpdatePeers({{b.nodeKey, {}}});
  // Nobody reads: 300 relayed datagrams against a queue of 256.
  RelayAndWaitForTheReader(a, b, Numbered(300));

  a.Receive();
  // The first 256 arrive in order; numbers 256 to 299 should never come.
  for (const std::string& want : Numbered(256)) {
    auto got = a.receiver->Next();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->data, want);
    ASSERT_EQ(got->peer, b.nodeKey);
  }
  // Injected after the drain; if it arrives next, none of the 44 refused datagrams was kept.
  a.relay->Inject(KeyHash(b.nodeKey), Bytes("\x04later"));
  auto got = a.receiver->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "\x04later") << "the 44 that found the queue full were dropped";
}

TEST(MagicSock, ASocketBacklogWaitsInTheSocketWithoutHoldingRelayedDatagramsBack) {
  Node a({}, {}, /*receiving=*/false);
  a.UseRelay(true);
  Identity b, c;
  RawSocket peer;
  a.sock.UpdatePeers({{b.nodeKey, {peer.addr()}}, {c.nodeKey, {}}});
  // A burst far beyond the relay queue and one batch, all of it held by the socket's buffer.
  const std::vector<std::string> burst = Numbered(1000);
  // 1000 datagrams from the peer's listed address wait in the socket's kernel buffer, since
  // nothing receives yet.
  for (const std::string& d : burst) peer.SendTo(a.port, Bytes(d));
  // The pong proves the relayed datagram is already queued before receiving starts.
  RelayAndWaitForTheReader(a, c, {"\x04relayed"});

  a.Receive();
  std::vector<std::string> direct;
  std::optional<size_t> relayedAt;
  // One extra iteration is for the relayed datagram.
  for (size_t i = 0; i < burst.size() + 1; i++) {
    auto got = a.receiver->Next();
    ASSERT_TRUE(got) << "after " << i;
    if (got->peer == c.nodeKey) {
      EXPECT_EQ(got->data, "\x04relayed");
      relayedAt = i;
    } else {
      EXPECT_EQ(got->peer, b.nodeKey);
      direct.push_back(got->data);
    }
  }
  EXPECT_EQ(direct, burst) << "nothing of the burst dropped, in order";
  ASSERT_TRUE(relayedAt);
  // The relayed datagram must come within the first kBatchSize delivered, so batches take from the
  // relay queue while the socket still holds a backlog.
  EXPECT_LT(*relayedAt, kBatchSize) << "taken in the first batch, not behind the socket's backlog";
}

TEST(MagicSock, OpenAndCloseFollowTheBindingRules) {
  Node a;
  EXPECT_TRUE(a.sock.Close());
  // A second Close succeeds too.
  EXPECT_TRUE(a.sock.Close());
  // The running receive function ended with ErrNetClosed once the socket closed.
  EXPECT_TRUE(Is(a.receiver->Ended(), wg::ErrNetClosed));
  EXPECT_EQ(a.sock.Port(), 0);
  // On a closed socket, an empty batch to any endpoint returns an empty Status.
  EXPECT_EQ(a.sock.Send({}, *a.sock.ParseEndpoint("k").value()), Status{});

  // Reopening after Close is allowed, while a second Open on an open socket is refused.
  a.Open();
  auto again = a.sock.Open(0);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), wg::ErrBindAlreadyOpen));

  // Binding the port a already holds fails, and the message names the port and the bind error.
  MagicSock other({});
  auto taken = other.Open(a.port);
  ASSERT_FALSE(taken);
  EXPECT_THAT(taken.error().message(),
              ::testing::StartsWith("magicsock: listen on port " + std::to_string(a.port) + ": bind: "));
}

TEST(MagicSock, ReopeningKeepsPathsAndForgetsThePublicEndpoint) {
  RawSocket stunServer, peer;
  Node a({stunServer.addr()});
  Identity b;
  a.sock.UpdatePeers({{b.nodeKey, {peer.addr()}}});

  // Waits for the next binding request, checks it came from a's current port and answers with the
  // given mapped address.
  auto answerSTUN = [&](std::string mapped) {
    auto req = stunServer.RecvMatching([](const auto& d) { return parseSTUNBindingRequest(d.data).has_value(); }, 3s);
    ASSERT_TRUE(req) << "a request went out at once";
    EXPECT_EQ(req->fromPort, a.port);
    stunServer.SendTo(req->fromPort, stunBindingResponse(*parseSTUNBindingRequest(req->data), AP(mapped)));
  };
  answerSTUN("192.0.2.7:4242");
  ASSERT_TRUE(Eventually([&] { return a.sock.PublicEndpoint() == AP("192.0.2.7:4242"); }));
  EXPECT_TRUE(a.Logged("public endpoint is 192.0.2.7:4242"));
  // The learned public endpoint leads the local endpoint list.
  EXPECT_EQ(a.sock.LocalEndpoints().at(0), "192.0.2.7:4242");
  LearnDirectPath(b, a, peer);

  uint16_t oldPort = a.port;
  ASSERT_TRUE(a.sock.Close());
  a.Open();
  EXPECT_EQ(a.sock.Port(), a.port);
  // Port 0 again, so the new socket gets a different port from the system.
  EXPECT_NE(a.port, oldPort);
  EXPECT_EQ(a.sock.PublicEndpoint(), std::nullopt) << "the old socket's mapping says nothing of the new one";
  // The direct path learned before Close survives reopening.
  auto path = a.PathTo(b.nodeKey);
  ASSERT_TRUE(path);
  EXPECT_EQ(path->Path, PathType::Direct);
  EXPECT_EQ(path->DirectAddr, AP(peer.addr()));
  answerSTUN("192.0.2.8:5353");
  EXPECT_TRUE(Eventually([&] { return a.sock.PublicEndpoint() == AP("192.0.2.8:5353"); }));
}

// The STUN server's name once resolved on the maintenance thread: a resolver that hangs
// stopped the pings, and Close, which joins that thread, with them.
TEST(MagicSock, AHangingSTUNLookupHoldsUpNeitherPingsNorClose) {
  RawSocket stunServer, peer;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false, asked = false;
  MagicSock::Options opts;
  // Blocks the lookup until release runs; asked tells the test that the lookup has started.
  opts.resolveSTUN = [&](const std::string& hostport) -> std::optional<netip::AddrPort> {
    std::unique_lock lock(mu);
    asked = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return AP(hostport);
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  auto node = std::make_unique<Node>(std::vector<std::string>{stunServer.addr()}, opts);
  Identity b;
  node->sock.UpdatePeers({{b.nodeKey, {peer.addr()}}});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 3s, [&] { return asked; })) << "the lookup started";
  }

  node->sock.NetworkChanged();
  auto ping = peer.RecvMatching([](const auto& d) { return IsDiscoOfType(d.data, DiscoType::Ping); }, 3s);
  EXPECT_TRUE(ping) << "pings go out while the lookup hangs";

  // Close runs on another thread, so the test can time it while the lookup is still blocked.
  auto closed = std::async(std::launch::async, [&] { return static_cast<bool>(node->sock.Close()); });
  bool closedInTime = closed.wait_for(3s) == std::future_status::ready;
  // Released whatever the timing showed, so the blocked lookup finishes and the Node can be
  // destroyed.
  release();
  EXPECT_TRUE(closedInTime) << "Close waited for the lookup";
  EXPECT_TRUE(closed.get());
  node.reset();  // joins the lookup, now released
  EXPECT_FALSE(stunServer.Recv(0ms)) << "a lookup that ends after Close sends nothing";
}

TEST(MagicSock, ARelayedPingIsAnsweredOnEveryPathAndMovesNothing) {
  Node a;
  a.UseRelay(true);
  Identity b;
  RawSocket first, second;
  // first is listed twice and must get exactly one pong.
  a.sock.UpdatePeers({{b.nodeKey, {first.addr(), second.addr(), first.addr()}}});

  // Send time 777 must come back as each pong's echo.
  a.relay->Inject(KeyHash(b.nodeKey), Ping(b, a.id, 777));
  auto isPong = [](const auto& d) { return IsDiscoOfType(d.data, DiscoType::Pong); };
  for (const RawSocket* s : {&first, &second}) {
    auto pong = s->RecvMatching(isPong, 3s);
    ASSERT_TRUE(pong);
    EXPECT_EQ(parseDisco(pong->data)->echo, 777u);
  }
  auto relayed = a.relay->WaitSent([](const FakeRelay::Sent& s) { return IsDiscoOfType(s.payload, DiscoType::Pong); }, 3s);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(relayed->nodeKey, b.nodeKey);
  // 100 ms after first's pong, no second pong has come to it.
  EXPECT_FALSE(first.RecvMatching(isPong, 100ms)) << "a candidate listed twice gets one pong";

  PathInfo path = *a.PathTo(b.nodeKey);
  EXPECT_EQ(path.Path, PathType::Relay);
  EXPECT_FALSE(path.DirectAddr.IsValid());
  EXPECT_FALSE(path.LastDirect) << "a relayed frame proves no address";
}

// A member listing tens of thousands of endpoints once made every node's ping fan-out hold the
// lock for seconds, and the receive thread (which answers disco under it) with it.
TEST(MagicSock, AnOversizedEndpointListLeavesOtherPeersDeliveryAlone) {
  Node a;
  Identity hostile, honest;
  RawSocket first, past, honestPath;
  std::vector<std::string> listed{first.addr()};
  // 40000 addresses, 127.1.x.y with x from 0 to 159 and y from 1 to 250, port 9, placed between
  // first and past.
  for (int i = 0; i < 40000; i++) {
    listed.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250) + ":9");
  }
  // past comes after the 40000, far beyond the bound, so it must never be probed.
  listed.push_back(past.addr());
  a.sock.UpdatePeers({{hostile.nodeKey, listed}, {honest.nodeKey, {honestPath.addr()}}});
  LearnDirectPath(honest, a, honestPath);

  std::vector<netip::AddrPort> want;
  // The kept candidates are the first kMaxCandidatesPerPeer listed, starting with first.
  for (size_t i = 0; i < kMaxCandidatesPerPeer; i++) want.push_back(AP(listed[i]));
  EXPECT_EQ(a.PathTo(hostile.nodeKey)->Candidates, want);
  EXPECT_TRUE(a.Logged("peer " + hostile.nodeKey.substr(0, 8) + "… lists more than 32 endpoints; using the first 32"));

  // A fan-out to every peer, while the honest peer's disco and data keep arriving.
  a.sock.NetworkChanged();
  auto isPing = [](const auto& d) { return IsDiscoOfType(d.data, DiscoType::Ping); };
  ASSERT_TRUE(first.RecvMatching(isPing, 3s)) << "the first candidate is probed";
  std::chrono::steady_clock::duration worst{};
  // Five rounds of a ping plus data from the honest peer, each timed from sending until the data
  // reaches the device.
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    honestPath.SendTo(a.port, Ping(honest, a.id, 100 + i));
    honestPath.SendTo(a.port, Bytes("\x04" "data" + std::to_string(i)));
    auto got = a.receiver->Next(5s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->data, "\x04" "data" + std::to_string(i));
    EXPECT_EQ(got->peer, honest.nodeKey);
    worst = std::max(worst, std::chrono::steady_clock::now() - start);
  }
  EXPECT_LT(worst, 200ms) << "an unrelated peer's datagrams waited behind the fan-out";
  EXPECT_FALSE(past.RecvMatching(isPing, 300ms)) << "a candidate past the bound is never probed";
}

// The standard tools read the dump's endpoint as an address; the device names peers by key.
TEST(MagicSock, TheDumpShowsTheAddressAPeersDatagramsLeaveFor) {
  Node a;
  a.UseRelay(true);
  Identity direct, listed, relayed;
  RawSocket path;
  // direct gets a path learned below, listed has two addresses but no learned path, and relayed
  // has no addresses at all.
  a.sock.UpdatePeers({{direct.nodeKey, {"192.0.2.1:1"}},
                      {listed.nodeKey, {"192.0.2.2:41641", "192.0.2.3:41641"}},
                      {relayed.nodeKey, {}}});
  LearnDirectPath(direct, a, path);
  struct Case {
    std::string nodeKey, want;
  } cases[] = {
      {direct.nodeKey, path.addr()},
      {listed.nodeKey, "192.0.2.2:41641"},
      {relayed.nodeKey, ""},
      {"not a peer", ""},
  };
  for (const Case& c : cases) {
    auto ep = a.sock.ParseEndpoint(c.nodeKey).value();
    // A learned path shows its address, otherwise the first listed address; a relay-only peer or
    // an unknown key shows an empty string.
    EXPECT_EQ(a.sock.DumpEndpoint(*ep), c.want) << c.nodeKey;
    EXPECT_EQ(ep->DstToString(), c.nodeKey) << "the device keeps naming the peer by key";
  }
}

TEST(MagicSock, RelayedPacketsFromAnUnattributableHashAreDropped) {
  // Keys starting with "twin" share one hash: real 64-bit collisions cannot be made for a test.
  auto twinHash = [](std::string_view key) { return key.starts_with("twin") ? KeyHashBytes{7} : KeyHash(key); };
  // keyHash makes twinA and twinB collide at hash {7}, while solo keeps its real hash.
  Node a({}, MagicSock::Options{.keyHash = twinHash});
  a.UseRelay(true);
  a.sock.UpdatePeers({{"twinA", {}}, {"twinB", {}}, {"solo", {}}});

  // {7} names two peers and {1, 2, 3} names none; the relay delivers in order, so solo arriving
  // first shows both earlier datagrams were dropped.
  a.relay->Inject(KeyHashBytes{7}, Bytes("\x04shared"));
  a.relay->Inject(KeyHashBytes{1, 2, 3}, Bytes("\x04unknown"));
  a.relay->Inject(twinHash("solo"), Bytes("\x04solo"));
  auto got = a.receiver->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "\x04solo");
  EXPECT_EQ(got->peer, "solo");
  EXPECT_TRUE(a.Logged("relay/disco address hash is claimed by multiple peers; dropping unattributable traffic"));
  // With no candidates and no direct path, solo's path is reported as the relay.
  EXPECT_EQ(a.PathTo("solo")->Path, PathType::Relay);
}

TEST(MagicSock, ANetworkChangeAsksSTUNAndProbesEveryPeerUntilItAnswers) {
  RawSocket stunServer, peer;
  Node a({stunServer.addr()});
  Identity b;
  a.sock.UpdatePeers({{b.nodeKey, {peer.addr()}}});
  auto isRequest = [](const auto& d) { return parseSTUNBindingRequest(d.data).has_value(); };
  // Opening sends a first binding request at once.
  ASSERT_TRUE(stunServer.RecvMatching(isRequest, 3s)) << "the request at opening";
  LearnDirectPath(b, a, peer);
  // Empties everything queued at peer so far, so only frames sent from now on are seen.
  while (peer.Recv(0ms)) {
  }

  // With a valid direct path the peer is next due at tick 15, STUN at tick 30.
  a.sock.NetworkChanged();
  // Both the request and the ping must come within 900 ms, well before their scheduled rounds, so
  // the network change caused them.
  EXPECT_TRUE(stunServer.RecvMatching(isRequest, 900ms));
  auto ping = peer.RecvMatching([](const auto& d) { return IsDiscoOfType(d.data, DiscoType::Ping); }, 900ms);
  ASSERT_TRUE(ping);
  EXPECT_TRUE(verifyDisco(ping->data, b.PairKey(a.id)));

  // That ping is taken as lost: the next comes a tick later, not at tick 15.
  auto isPing = [](const auto& d) { return IsDiscoOfType(d.data, DiscoType::Ping); };
  // Not answering the first ping makes the socket repeat it within 2.5 s.
  auto retry = peer.RecvMatching(isPing, 2500ms);
  ASSERT_TRUE(retry) << "an unanswered ping is repeated";
  auto sent = parseDisco(retry->data);
  ASSERT_TRUE(sent);
  // Echoing the retry's send time answers that ping; 7 is the pong's own send time.
  auto pong = encodeDisco(b.nodeKey, DiscoType::Pong, 7, sent->sendTime, b.PairKey(a.id));
  peer.SendTo(a.port, pong);
  ASSERT_TRUE(Eventually([&] { return a.PathTo(b.nodeKey)->RTT > 0ns; })) << "the pong was taken";
  while (peer.Recv(0ms)) {
  }
  // Once answered, no further ping comes within 2.5 s.
  EXPECT_FALSE(peer.RecvMatching(isPing, 2500ms)) << "an answered peer waits for its next round";
}

TEST(MagicSock, WaitForDirectPathWithoutPeersEndsOnlyByCancellation) {
  Node a;
  // With no peers no direct path can appear, so only the 300 ms deadline ends the wait, with
  // ErrDeadlineExceeded.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto st = a.sock.WaitForDirectPath(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDeadlineExceeded));
}

}  // namespace
}  // namespace tavrin::magicsock
