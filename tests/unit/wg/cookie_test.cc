// MAC1, MAC2 and the cookie reply between an initiator and a responder under load.
#include <gtest/gtest.h>

#include "wg/cookie.h"

namespace tavrin::wg {
namespace {

TEST(Cookie, ReplyLetsTheInitiatorProveItsAddress) {
  Key responderPriv = NewPrivateKey();
  Key responderPub = PublicKeyOf(responderPriv);
  CookieChecker checker;
  checker.Init(responderPub);
  CookieGenerator gen;
  gen.Init(responderPub);
  const auto t0 = Clock::time_point(std::chrono::seconds(100));
  const std::vector<uint8_t> source = {10, 0, 0, 1, 0x20, 0x51};
  const std::vector<uint8_t> otherSource = {10, 0, 0, 2, 0x20, 0x51};

  std::array<uint8_t, kInitiationSize> msg{};
  msg[0] = 1;
  msg[9] = 0x55;
  gen.AddMacs(msg, t0);
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_FALSE(checker.CheckMac2(msg, source, t0)) << "no cookie yet: MAC2 is zeros";

  auto tampered = msg;
  tampered[20] ^= 1;
  EXPECT_FALSE(checker.CheckMac1(tampered));
  CookieChecker stranger;
  stranger.Init(PublicKeyOf(NewPrivateKey()));
  EXPECT_FALSE(stranger.CheckMac1(msg)) << "MAC1 is keyed by the responder's public key";

  CookieReplyMessage reply;
  checker.CreateReply(msg, 7, source, t0, reply);
  EXPECT_EQ(reply.receiver, 7u);
  CookieReplyMessage forged = reply;
  forged.encryptedCookie[0] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(forged, t0));
  ASSERT_TRUE(gen.ConsumeReply(reply, t0));
  EXPECT_FALSE(gen.ConsumeReply(reply, t0)) << "a reply answers one message only";

  gen.AddMacs(msg, t0 + std::chrono::seconds(1));
  EXPECT_TRUE(checker.CheckMac1(msg));
  EXPECT_TRUE(checker.CheckMac2(msg, source, t0 + std::chrono::seconds(1)));
  EXPECT_FALSE(checker.CheckMac2(msg, otherSource, t0 + std::chrono::seconds(1)));
  // The responder's secret changes every two minutes; the old cookie then stops working.
  EXPECT_FALSE(checker.CheckMac2(msg, source, t0 + std::chrono::seconds(121)));
  // And the initiator stops sending a stale cookie.
  gen.AddMacs(msg, t0 + std::chrono::seconds(125));
  EXPECT_TRUE(std::all_of(msg.end() - kMacSize, msg.end(), [](uint8_t b) { return b == 0; }));
}

}  // namespace
}  // namespace tavrin::wg
