/*
 * Tests RecvQueue's bound, order and close, and the DERP client's identity checks, close handling
 * and token expiry, without reaching a server. RecvQueue holds at most 100 packets. Take returns
 * the full packet length even when it copies less.
 */
#include "relay/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "identity.h"

namespace tavrin::relay {
namespace {

using namespace std::chrono_literals;

TEST(RecvQueue, DropsThe101stPacketAndKeepsOrder) {
  RecvQueue q;
  for (int i = 0; i < 101; ++i) {
    uint8_t b = static_cast<uint8_t>(i);
    // {b} makes a KeyHashBytes with first byte b and the rest zero. Packet i is 10 + i bytes long,
    // each byte equal to i.
    EXPECT_EQ(q.Offer({b}, std::vector<uint8_t>(10 + i, b)), i < 100) << i;
  }
  for (int i = 0; i < 100; ++i) {
    KeyHashBytes from{};
    std::array<uint8_t, 64> out{};
    auto n = q.Take(from, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, size_t(10 + i));  // the whole length, even when out is shorter
    EXPECT_EQ(from[0], i);
    // Only min(n, 64) bytes are copied. Packet 60 is 70 bytes long, so its last copied byte is
    // out[63].
    EXPECT_EQ(out[std::min<size_t>(*n, out.size()) - 1], i);
  }
  // Room again once taken.
  EXPECT_TRUE(q.Offer({1}, std::vector<uint8_t>{1}));
}

TEST(RecvQueue, CloseWakesAWaitingReceiver) {
  RecvQueue q;
  // Take blocks on the empty queue until Close wakes it with ErrClientClosed.
  std::jthread receiver([&] {
    KeyHashBytes from;
    std::array<uint8_t, 8> out;
    auto got = q.Take(from, out);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrClientClosed));
  });
  std::this_thread::sleep_for(20ms);
  q.Close();
  receiver.join();
  // Once closed, the queue refuses new packets.
  EXPECT_FALSE(q.Offer({1}, std::vector<uint8_t>{1}));
}

using testing::Identity;
using testing::NewIdentity;

TEST(NewDERPClient, ChecksTheIdentity) {
  Identity a = NewIdentity(), b = NewIdentity();
  struct Case {
    std::string key;
    crypto::Key priv;
    const char* error;
  };
  // Checked in this order: the key must not be empty, it must decode to 32 bytes, and it must
  // match the private key. "AAAA" decodes to 3 bytes.
  const Case cases[] = {
      {"", a.pair.PrivateKey, "relay: node key required"},
      {a.key, b.pair.PrivateKey, "relay: private key does not match node key"},
      {"AAAA", a.pair.PrivateKey, "relay: invalid node key: invalid key length: got 3, want 32"},
  };
  for (const auto& c : cases) {
    auto client = NewDERPClient("127.0.0.1:1", c.key, "", c.priv);
    ASSERT_FALSE(client) << c.error;
    EXPECT_EQ(client.error().message(), c.error);
  }
}

TEST(DERPClient, AfterCloseNothingIsSentOrReceived) {
  Identity a = NewIdentity();
  auto client = NewDERPClient("127.0.0.1:1", a.key, "", a.pair.PrivateKey);
  ASSERT_TRUE(client);
  auto& c = **client;
  // Before any connection, Send fails with "relay: not connected".
  auto notConnected = c.Send(a.key, std::vector<uint8_t>(4));
  ASSERT_FALSE(notConnected);
  EXPECT_EQ(notConnected.error().message(), "relay: not connected");
  EXPECT_TRUE(c.Close());
  // Close may be called again after the first call.
  EXPECT_TRUE(c.Close());
  auto sent = c.Send(a.key, std::vector<uint8_t>(4));
  ASSERT_FALSE(sent);
  EXPECT_TRUE(Is(sent.error(), ErrNotConnected));
  KeyHashBytes from;
  std::array<uint8_t, 16> out;
  auto got = c.Receive(from, out);
  ASSERT_FALSE(got);
  // After Close, Send reports ErrNotConnected and Receive reports that the client is closed.
  EXPECT_EQ(got.error().message(), "relay: client closed");
  EXPECT_FALSE(c.Connected());
  // Run on a closed client returns at once.
  c.Run(Context::Background());
  auto connect = c.Connect(Context::Background());
  EXPECT_FALSE(connect);
}

TEST(DERPClient, AnEmptyTokenKeepsTheOldOne) {
  Identity a = NewIdentity();
  // The third dot-separated field of the token is read as expiry seconds since the epoch.
  auto client = NewDERPClient("127.0.0.1:1", a.key, "v1.n.1700000000.m", a.pair.PrivateKey);
  ASSERT_TRUE(client);
  auto seconds = [&] {
    auto t = (*client)->MembershipTokenExpiresAt();
    return t ? std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() : -1;
  };
  EXPECT_EQ(seconds(), 1700000000);
  (*client)->SetMembershipToken("");
  EXPECT_EQ(seconds(), 1700000000);
  (*client)->SetMembershipToken("v1.n.1800000000.m");
  EXPECT_EQ(seconds(), 1800000000);
  (*client)->SetMembershipToken("opaque");
  EXPECT_EQ(seconds(), -1);
}

}  // namespace
}  // namespace tavrin::relay
