#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "filter/device.h"
#include "packets.h"

namespace tavrin::filter {
namespace {

using testing::BuildIPv4;
using testing::RecordingTun;

// Counts packets instead of keeping them, so writers can hammer it.
class CountingTun : public RecordingTun {
 public:
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t) override {
    if (bufs.size() != 1) mixed.fetch_add(1);
    return bufs.size();
  }
  std::atomic<int> mixed{0};
};

// Writers keep sending a batch of one packet for port 1 and one for port 2 while the policy
// flips between "port 1 only" and "port 2 only". Every batch must be judged by exactly one
// policy, and no rule set may be freed while a batch still reads it (the sanitizer build
// would catch that).
TEST(FilterPolicy, SwapUnderConcurrentWrites) {
  auto tun = std::make_shared<CountingTun>();
  Device dev(tun);
  auto mesh = *netip::Prefix::Parse("100.64.0.0/10");
  std::vector<FilterRule> onlyOne{{{mesh}, {mesh}, {{1, 1}}}};
  std::vector<FilterRule> onlyTwo{{{mesh}, {mesh}, {{2, 2}}}};
  dev.SetPolicy(onlyOne, true);

  constexpr int kWriters = 3;
  constexpr int kBatches = 4000;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      auto p1 = BuildIPv4({.proto = 17, .dstPort = 1});
      auto p2 = BuildIPv4({.proto = 17, .dstPort = 2});
      for (int i = 0; i < kBatches; ++i) {
        std::span<uint8_t> batch[2] = {p1, p2};
        ASSERT_EQ(dev.Write(batch, 0).value(), 2u);
      }
    });
  }
  std::thread swapper([&] {
    for (int i = 0; !stop.load(); ++i) dev.SetPolicy(i % 2 ? onlyOne : onlyTwo, true);
  });
  for (auto& t : writers) t.join();
  stop = true;
  swapper.join();

  EXPECT_EQ(tun->mixed.load(), 0);
  EXPECT_EQ(dev.Stats().passed, uint64_t{kWriters * kBatches});
  EXPECT_EQ(dev.Stats().dropped, uint64_t{kWriters * kBatches});
}

}  // namespace
}  // namespace tavrin::filter
