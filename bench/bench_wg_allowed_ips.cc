// Cryptokey routing lookups on a table the size of a large mesh.
#include <benchmark/benchmark.h>

#include <random>

#include "wg/allowed_ips.h"

using namespace tavrin;
using namespace tavrin::wg;

namespace {
struct Owner {
  int id;
};
}  // namespace

static void BM_AllowedIpsLookup(benchmark::State& state) {
  const int peers = static_cast<int>(state.range(0));
  std::vector<Owner> owners(peers);
  AllowedIps<Owner> table;
  std::mt19937 rng(1);
  std::vector<std::array<uint8_t, 4>> addrs;
  for (int i = 0; i < peers; i++) {
    // Each peer: its /32 in 100.64.0.0/10 plus a /24 subnet route for every tenth.
    std::array<uint8_t, 4> a = {100, static_cast<uint8_t>(64 + (i >> 16) % 64), static_cast<uint8_t>(i >> 8),
                                static_cast<uint8_t>(i)};
    table.Insert(netip::Prefix(netip::Addr::From4(a), 32), &owners[i]);
    if (i % 10 == 0)
      table.Insert(netip::Prefix(netip::Addr::From4({10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0}), 24),
                   &owners[i]);
    addrs.push_back(a);
  }
  std::shuffle(addrs.begin(), addrs.end(), rng);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(table.Lookup(addrs[i].data(), false));
    if (++i == addrs.size()) i = 0;
  }
}
BENCHMARK(BM_AllowedIpsLookup)->Arg(10)->Arg(1000)->Arg(50000);
