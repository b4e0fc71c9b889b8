// The session's socket layer as this build makes it: two of them, each given the other as its
// peer, find a direct path over loopback, and the engine names peers by node key.
#include <gtest/gtest.h>

#include <thread>

#include "base/encoding.h"
#include "client/session_parts.h"
#include "crypto/keys.h"

namespace tavrin::client {
namespace {

using namespace std::chrono_literals;

// One end: its socket layer, opened and read as the device would, until closed.
struct Node {
  crypto::KeyPair keys;
  std::string nodeKey;
  std::shared_ptr<SocketLayer> sock;
  uint16_t port = 0;
  std::vector<std::jthread> readers;
  // Closed before the readers are joined, however the test ends.
  ~Node() {
    if (sock) (void)sock->Close();
  }
};

void openNode(Node& n) {
  n.keys = *crypto::GenerateKeyPair();
  n.nodeKey = Base64Encode(n.keys.PublicKey);
  auto sock = DefaultSessionParts().newSocket({}, n.keys.PrivateKey, n.nodeKey);
  ASSERT_TRUE(sock);
  n.sock = *sock;
  auto opened = n.sock->Binding()->Open(0);
  ASSERT_TRUE(opened);
  n.port = opened->port;
  const size_t batch = n.sock->Binding()->BatchSize();
  for (wg::ReceiveFunc& receive : opened->receivers) {
    n.readers.emplace_back([receive, batch] {
      std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(2048));
      std::vector<std::span<uint8_t>> packets(storage.begin(), storage.end());
      std::vector<size_t> sizes(batch);
      std::vector<wg::EndpointPtr> eps(batch);
      while (receive(packets, sizes, eps)) {
      }
    });
  }
}

TEST(SessionSocketLayer, TwoNodesFindADirectPathByTheirIdentities) {
  Node a, b;
  openNode(a);
  openNode(b);
  ASSERT_NE(a.port, 0);
  EXPECT_EQ(a.sock->Port(), a.port);

  // The engine's peer endpoint is the node key itself.
  auto ep = a.sock->Binding()->ParseEndpoint(b.nodeKey);
  ASSERT_TRUE(ep);
  EXPECT_EQ((*ep)->DstToString(), b.nodeKey);

  const std::string addrA = "127.0.0.1:" + std::to_string(a.port), addrB = "127.0.0.1:" + std::to_string(b.port);
  a.sock->SetTunnelPrefixes({});
  a.sock->UpdatePeers({{b.nodeKey, {addrB}}});
  b.sock->SetTunnelPrefixes({});
  b.sock->UpdatePeers({{a.nodeKey, {addrA}}});

  auto pathTo = [](const Node& n) -> std::string {
    auto paths = n.sock->PeerPaths();
    if (paths.size() != 1 || paths[0].Path != magicsock::PathType::Direct) return "";
    return paths[0].DirectAddr.String();
  };
  // Disco probes once a second; both ends must have answered within a few rounds.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((pathTo(a).empty() || pathTo(b).empty()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(pathTo(a), addrB);
  EXPECT_EQ(pathTo(b), addrA);

  // An accepted route over the peer's address takes the direct path away.
  a.sock->SetTunnelPrefixes({*netip::Prefix::Parse("127.0.0.0/8")});
  EXPECT_EQ(pathTo(a), "");

  // Closing ends the readers, twice is harmless.
  EXPECT_TRUE(a.sock->Close());
  EXPECT_TRUE(a.sock->Close());
  EXPECT_EQ(a.sock->Port(), 0);
  EXPECT_TRUE(b.sock->Close());
}

}  // namespace
}  // namespace tavrin::client
