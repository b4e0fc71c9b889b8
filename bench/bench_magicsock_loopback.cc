// Datagrams through two bindings over loopback, the socket layer against the plain UDP binding:
// batches of 128 full-size datagrams sent with Send and taken by the receive function, as the
// WireGuard device moves them. The gap between the two is what the socket layer costs.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "crypto/keys.h"
#include "magicsock/magic_sock.h"

using namespace tavrin;

namespace {

constexpr size_t kDatagram = 1420;

// Runs a receive function until closed, counting what it delivers.
struct Drain {
  std::atomic<uint64_t> bytes{0};
  std::thread thread;
  // Runs the receive loop on its own thread from construction on; the destructor only joins, so
  // the bind behind the receive function must be closed first or the join never returns.
  explicit Drain(wg::ReceiveFunc fn) {
    thread = std::thread([this, fn] {
      // 128 buffers of 65535 bytes each, so any UDP datagram fits whole in one slot.
      std::vector<std::vector<uint8_t>> storage(128, std::vector<uint8_t>(65535));
      std::vector<std::span<uint8_t>> packets(storage.begin(), storage.end());
      std::vector<size_t> sizes(128);
      std::vector<wg::EndpointPtr> eps(128);
      for (;;) {
        auto n = fn(packets, sizes, eps);
        // The loop ends only when the receive function fails, which is how closing the receiving
        // bind stops this thread.
        if (!n) return;
        uint64_t got = 0;
        for (size_t i = 0; i < *n; i++) got += sizes[i];
        // Relaxed is enough: the total is read only once, after sending has stopped and a pause
        // has passed.
        bytes.fetch_add(got, std::memory_order_relaxed);
      }
    });
  }
  ~Drain() { thread.join(); }
};

void Run(benchmark::State& state, wg::Bind& tx, wg::Bind& rx, const wg::Endpoint& to, wg::ReceiveFunc recv) {
  std::vector<uint8_t> payload(kDatagram, 0x04);
  std::vector<std::span<const uint8_t>> batch(128, payload);
  uint64_t delivered = 0;
  {
    // The inner scope makes the Drain destructor, and so its join, run after rx.Close() has made
    // the receive function fail.
    Drain drain(std::move(recv));
    for (auto _ : state) {
      if (!tx.Send(batch, to)) state.SkipWithError("send failed");
    }
    // Gives datagrams still in flight time to arrive before the delivered total is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    delivered = drain.bytes.load();
    (void)rx.Close();
  }
  // Counts bytes offered, for example 128 × 1420 = 181,760 per iteration; delivered_MBps counts
  // what arrived, and kIsRate divides it by the elapsed time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * batch.size() * kDatagram));
  state.counters["delivered_MBps"] =
      benchmark::Counter(static_cast<double>(delivered) / 1e6, benchmark::Counter::kIsRate);
}

void BM_PlainBind(benchmark::State& state) {
  auto tx = wg::NewUdpBind(), rx = wg::NewUdpBind();
  (void)tx->Open(0).value();
  auto opened = rx->Open(0).value();
  // The endpoint is the loopback address with rx's port, parsed by the sending bind.
  auto to = tx->ParseEndpoint("127.0.0.1:" + std::to_string(opened.port)).value();
  Run(state, *tx, *rx, *to, opened.receivers[0]);
  (void)tx->Close();
}
BENCHMARK(BM_PlainBind)->UseRealTime();

void BM_MagicSock(benchmark::State& state) {
  magicsock::MagicSock tx({}), rx({});
  auto txKeys = crypto::GenerateKeyPair().value(), rxKeys = crypto::GenerateKeyPair().value();
  std::string txKey = Base64Encode(txKeys.PublicKey), rxKey = Base64Encode(rxKeys.PublicKey);
  tx.SetIdentity(txKeys.PrivateKey, txKey);
  rx.SetIdentity(rxKeys.PrivateKey, rxKey);
  tx.SetLogger(nullptr);
  rx.SetLogger(nullptr);
  auto txOpen = tx.Open(0).value();
  auto rxOpen = rx.Open(0).value();
  // Each socket is given the other's key and loopback address, so the endpoint below is parsed
  // from a key rather than from an address.
  tx.UpdatePeers({{rxKey, {"127.0.0.1:" + std::to_string(rxOpen.port)}}});
  rx.UpdatePeers({{txKey, {"127.0.0.1:" + std::to_string(txOpen.port)}}});
  auto to = tx.ParseEndpoint(rxKey).value();
  Run(state, tx, rx, *to, rxOpen.receivers[0]);
  (void)tx.Close();
}
BENCHMARK(BM_MagicSock)->UseRealTime();

}  // namespace
