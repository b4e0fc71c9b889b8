// Transport encryption and decryption per packet, as the data path does them in place: with a
// session's AeadKey, which keeps the key set between packets.
#include <benchmark/benchmark.h>

#include <vector>

#include "wg/messages.h"
#include "wg/primitives.h"

using namespace tavrin::wg;

static void BM_Seal(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Key key = NewPrivateKey();
  std::vector<uint8_t> buf(kTransportHeaderSize + size + kTagSize);
  uint64_t counter = 0;
  AeadKey sealer(key, true);
  for (auto _ : state) {
    sealer.Seal(counter, {buf.data() + kTransportHeaderSize, size}, {}, buf.data() + kTransportHeaderSize);
    WriteTransportHeader(buf.data(), 1, counter++);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Seal)->Arg(64)->Arg(1420)->Arg(8192);

static void BM_Open(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Key key = NewPrivateKey();
  std::vector<uint8_t> sealed(size + kTagSize), buf(size + kTagSize);
  AeadSeal(key, 7, {sealed.data(), size}, {}, sealed.data());
  AeadKey opener(key, false);
  for (auto _ : state) {
    std::copy(sealed.begin(), sealed.end(), buf.begin());  // decryption is in place
    if (!opener.Open(7, buf, {}, buf.data())) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_Open)->Arg(64)->Arg(1420)->Arg(8192);
