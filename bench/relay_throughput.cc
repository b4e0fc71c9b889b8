// Relay throughput on loopback: the relay server of tavrin-devcontrol and two relay clients in
// one process; one client sends WireGuard-sized datagrams to the other as fast as its
// connection takes them for the given seconds. Prints what was offered and what arrived.
// Usage: relay_throughput [seconds] [payload bytes]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "relay/client.h"
#include "relay_server.h"
#include "relay_token.h"
#include "store.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

// Both mints the node tokens and configures the server, so the server accepts the tokens minted
// here.
const std::string kSecret = "relay benchmark secret";

struct Node {
  crypto::KeyPair pair;
  std::string key;
  std::shared_ptr<relay::DERPClient> client;
};

// Makes a key pair, mints a token valid for one hour for the node id of its public key, and
// connects; it then sends one byte to its own key and waits for it, so a returned node has been
// admitted and can be reached through the relay.
Result<Node> Connect(const std::string& server) {
  auto pair = crypto::GenerateKeyPair();
  if (!pair) return Fail(pair.error());
  Node n{*pair, Base64Encode(pair->PublicKey), nullptr};
  std::string token = devcontrol::MintRelayToken(devcontrol::NodeIdOf(n.key), std::chrono::system_clock::now() + 1h,
                                                 crypto::AsBytes(kSecret));
  auto client = relay::NewDERPClient(server, n.key, token, n.pair.PrivateKey);
  if (!client) return Fail(client.error());
  n.client = *client;
  n.client->SetLogger(nullptr);
  if (auto ok = n.client->Connect(Context::Background()); !ok) return Fail(ok.error());
  // Back from the server once it admitted the node.
  std::vector<uint8_t> probe = {1};
  if (auto ok = n.client->Send(n.key, probe); !ok) return Fail(ok.error());
  relay::KeyHashBytes from;
  std::array<uint8_t, 8> out;
  // Eight bytes are enough for the one-byte probe.
  if (auto got = n.client->Receive(from, out); !got) return Fail(got.error());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 5;
  const size_t payloadSize = argc > 2 ? std::stoul(argv[2]) : 1420;
  // Port 0 lets the system choose a free port, read back through address().
  auto server = devcontrol::RelayServer::Start("127.0.0.1:0", {.relay_secret = kSecret});
  if (!server) {
    std::fprintf(stderr, "relay server: %s\n", server.error().message().c_str());
    return 1;
  }
  auto a = Connect((*server)->address()), b = Connect((*server)->address());
  if (!a || !b) {
    std::fprintf(stderr, "connect: %s\n", (!a ? a.error() : b.error()).message().c_str());
    return 1;
  }
  std::atomic<uint64_t> received{0};
  // Counts datagrams until Receive fails, which happens once b's client is closed below.
  std::jthread receiver([&] {
    relay::KeyHashBytes from;
    std::vector<uint8_t> buf(65536);
    while (b->client->Receive(from, buf)) received.fetch_add(1, std::memory_order_relaxed);
  });
  std::vector<uint8_t> payload(payloadSize, 0x5a);
  uint64_t sent = 0;
  auto start = std::chrono::steady_clock::now();
  auto until = start + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    // Sends in runs of 64 between clock reads, so the clock is read less often.
    for (int i = 0; i < 64; ++i) {
      if (!a->client->Send(b->key, payload)) {
        std::fprintf(stderr, "send failed\n");
        return 1;
      }
      ++sent;
    }
  }
  // Elapsed time is taken before the pause below, so both rates cover only the sending time.
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(200ms);  // what is still in flight
  (void)b->client->Close();
  receiver.join();
  // For example, 1,000,000 packets × 1420 bytes × 8 bits over 5 s is 2.27 Gbit/s.
  auto gbit = [&](uint64_t packets) { return double(packets) * payloadSize * 8 / elapsed / 1e9; };
  uint64_t got = received.load();
  // The drop percentage is (sent − got) / sent, and 0 when nothing was sent, which avoids dividing
  // by zero.
  std::printf("relay loopback, %zu-byte payloads, %.1f s: offered %.2f Gbit/s (%llu packets), relayed %.2f Gbit/s "
              "(%llu packets, %.1f%% dropped)\n",
              payloadSize, elapsed, gbit(sent), static_cast<unsigned long long>(sent), gbit(got),
              static_cast<unsigned long long>(got), sent ? 100.0 * double(sent - got) / double(sent) : 0.0);
  (void)a->client->Close();
  return 0;
}
