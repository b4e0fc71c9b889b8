// The device's session indices against a peer played by hand: when both sides initiate at
// once, and the peer then goes, no message naming an old index may reach the peer.
#include <gtest/gtest.h>

#include <functional>

#include "mem_link.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/noise.h"

namespace tavrin::wg {
namespace {

using namespace fakes;

// The device under test with one peer whose side the test plays with the handshake functions.
class HandPlayedPeer : public ::testing::Test {
 public:
  HandPlayedPeer() {
    bind->peerName = "p";
    peer.privateKey = NewPrivateKey();
    peer.publicKey = PublicKeyOf(peer.privateKey);
    peerSide.remoteStatic = PublicKeyOf(devKey);
    EXPECT_TRUE(peerSide.Precompute(peer));
    macs.Init(peerSide.remoteStatic);
    EXPECT_TRUE(dev->IpcSet("private_key=" + HexOf(devKey) + "\n" + PeerConfig()));
    EXPECT_TRUE(dev->Up());
  }
  ~HandPlayedPeer() override { dev->Close(); }

  std::string PeerConfig() const { return "public_key=" + HexOf(peer.publicKey) + "\nendpoint=p\nallowed_ip=10.0.0.2/32\n"; }

  // The next datagram of the type the device sends, or an empty packet after 5 s.
  Packet NextSent(MessageType type) {
    Packet p;
    while (bind->sent.Pop(p, 5s))
      if (ClassifyMessage(p) == type) return p;
    return {};
  }

  // Sends the device a fresh initiation from the peer; returns the device's response.
  Packet Initiate(uint32_t index) {
    InitiationMessage m;
    EXPECT_TRUE(CreateInitiation(peer, peerSide, index, std::chrono::system_clock::now(), m));
    std::array<uint8_t, kInitiationSize> buf;
    Serialize(m, buf);
    macs.AddMacs(buf, Clock::now());
    bind->inbox->Push(Packet(buf.begin(), buf.end()));
    return NextSent(MessageType::Response);
  }

  Key devKey = NewPrivateKey();
  std::shared_ptr<MemTun> tun = std::make_shared<MemTun>();
  std::shared_ptr<MemBind> bind = std::make_shared<MemBind>("dev");
  std::unique_ptr<Device> dev = Device::Create(tun, bind, Logger{});
  StaticIdentity peer;
  Handshake peerSide;
  CookieGenerator macs;
};

TEST_F(HandPlayedPeer, IndexOfAnInitiationAnsweredAsResponderDiesWithThePeer) {
  struct Case {
    const char* name;
    // A datagram naming the device's index, as the peer would send it.
    std::function<Packet(HandPlayedPeer&, uint32_t)> naming;
  };
  const Case cases[] = {
      {"cookie reply",
       [](HandPlayedPeer&, uint32_t index) {
         CookieReplyMessage m;
         m.receiver = index;
         std::array<uint8_t, kCookieReplySize> buf;
         Serialize(m, buf);
         return Packet(buf.begin(), buf.end());
       }},
      {"handshake response",
       [](HandPlayedPeer& t, uint32_t index) {
         ResponseMessage m;
         m.sender = 99;
         m.receiver = index;
         m.ephemeral = PublicKeyOf(NewPrivateKey());
         std::array<uint8_t, kResponseSize> buf;
         Serialize(m, buf);
         t.macs.AddMacs(buf, Clock::now());  // a valid MAC1 gets it past the first check
         return Packet(buf.begin(), buf.end());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh peer: no timestamp or flood limit left from the case before.
    ASSERT_TRUE(dev->IpcSet("replace_peers=true\n"));
    ASSERT_TRUE(dev->IpcSet(PeerConfig()));
    // Both sides initiate at once: the device's initiation is in flight when the peer's arrives,
    // and the device answers it as responder.
    tun->toDevice.Push(Ipv4(1, 2, "wakes the handshake"));
    Packet ours = NextSent(MessageType::Initiation);
    InitiationMessage init;
    ASSERT_TRUE(ParseInitiation(ours, init));
    ASSERT_FALSE(Initiate(7).empty());

    // The peer goes, then a message naming the initiation's index arrives.
    ASSERT_TRUE(dev->IpcSet("replace_peers=true\n"));
    bind->inbox->Push(c.naming(*this, init.sender));

    // The peer comes back; its next initiation is answered only after the message above was
    // handled (one queue, in order).
    ASSERT_TRUE(dev->IpcSet(PeerConfig()));
    Packet answer = Initiate(8);
    ResponseMessage resp;
    ASSERT_TRUE(ParseResponse(answer, resp));
    EXPECT_EQ(resp.receiver, 8u);
  }
}

}  // namespace
}  // namespace tavrin::wg
