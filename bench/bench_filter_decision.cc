// The inbound filter's cost per packet: one batch of decrypted packets through Write, with
// policies of growing size where only the last rule admits the traffic (the worst case of a
// first-match scan).
#include <benchmark/benchmark.h>

#include <vector>

#include "filter/device.h"

namespace {

using namespace tavrin;
using namespace tavrin::filter;

class NullTun : public wg::Tun {
 public:
  Result<size_t> Read(std::span<std::span<uint8_t>>, std::span<size_t>, size_t) override {
    return Fail(Error("not readable"));
  }
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t) override { return bufs.size(); }
  Result<int> MTU() override { return 1420; }
  Result<std::string> Name() override { return std::string("null0"); }
  size_t BatchSize() override { return 128; }
  Status Close() override { return {}; }
};

constexpr size_t kBatch = 128;
constexpr size_t kOffset = 16;

// A TCP segment from 100.64.0.2 to 100.64.0.1 port 443, behind the given headroom.
std::vector<uint8_t> Segment() {
  std::vector<uint8_t> p(kOffset + 1400, 0);
  uint8_t* ip = p.data() + kOffset;
  ip[0] = 0x45;
  ip[9] = 6;
  const uint8_t src[4] = {100, 64, 0, 2}, dst[4] = {100, 64, 0, 1};
  for (int i = 0; i < 4; ++i) ip[12 + i] = src[i], ip[16 + i] = dst[i];
  ip[22] = 443 >> 8;
  ip[23] = 443 & 0xff;
  return p;
}

std::vector<FilterRule> Policy(int rules) {
  std::vector<FilterRule> out;
  for (int i = 0; i < rules - 1; ++i) {
    auto other = netip::Prefix(netip::Addr::FromV4Uint(0x0a000000u + static_cast<uint32_t>(i) * 256), 24);
    out.push_back({{other}, {other}, {{22, 22}, {80, 80}}});
  }
  auto mesh = *netip::Prefix::Parse("100.64.0.0/10");
  out.push_back({{mesh}, {*netip::Prefix::Parse("100.64.0.1/32")}, {{22, 22}, {443, 443}}});
  return out;
}

void WriteBatches(benchmark::State& state, Device& dev) {
  std::vector<std::vector<uint8_t>> storage(kBatch, Segment());
  std::vector<std::span<uint8_t>> views(kBatch);
  for (auto _ : state) {
    for (size_t i = 0; i < kBatch; ++i) views[i] = storage[i];
    auto n = dev.Write(views, kOffset);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
}

void BM_FilterNoPolicy(benchmark::State& state) {
  Device dev(std::make_shared<NullTun>());
  WriteBatches(state, dev);
}
BENCHMARK(BM_FilterNoPolicy);

void BM_FilterPolicy(benchmark::State& state) {
  Device dev(std::make_shared<NullTun>());
  dev.SetPolicy(Policy(static_cast<int>(state.range(0))), true);
  WriteBatches(state, dev);
}
BENCHMARK(BM_FilterPolicy)->Arg(1)->Arg(8)->Arg(64);

// Three receive threads writing at once: the shared policy load must not serialise them.
void BM_FilterPolicyThreads(benchmark::State& state) {
  static Device dev(std::make_shared<NullTun>());
  if (state.thread_index() == 0) dev.SetPolicy(Policy(8), true);
  WriteBatches(state, dev);
}
BENCHMARK(BM_FilterPolicyThreads)->Threads(3)->UseRealTime();

}  // namespace
