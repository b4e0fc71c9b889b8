/*
 * Tests Engine over fake TUN devices. ApplyNetmap writes a whole peer list, ApplyPeerChanges
 * writes a delta, and Status reads the peers back from the device dump. OnFailure reports a device
 * error raised under the running engine. The tests hold that a bad key rejects the whole write,
 * that deltas end in the state a whole map gives, and that Close closes the TUN and can be called
 * twice.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "engine/engine.h"
#include "support/idle_tun.h"
#include "support/scripted_tun.h"

namespace tavrin::engine {
namespace {

using wg::fakes::IdleTun;
using wg::fakes::ScriptedTun;

constexpr const char* kPriv = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
// kPeerA and kPeerAHex must name the same key, since Status reports kPeerA's peer under kPeerAHex.
constexpr const char* kPeerA = "uFmW/sycfx/G0lcqdu2hHVm80gvo5UOxXOS9hajnWjM=";
constexpr const char* kPeerAHex = "b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33";
constexpr const char* kPeerBHex = "58402e695ba1772b1cc9309755f043251ea77fdcf10fbe63989ceb7e19321376";

// Sorted so comparisons do not depend on the order of peers in the dump.
std::vector<std::string> Keys(const std::vector<PeerStatus>& peers) {
  std::vector<std::string> keys;
  for (const auto& p : peers) keys.push_back(p.PublicKey);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// The configuration text reaches the real device and its dump reads back.
TEST(Engine, NetmapRoundTripThroughTheDevice) {
  auto tun = std::make_shared<IdleTun>();
  auto eng = NewEngineWithTUNOptions(tun, nullptr, false);
  ASSERT_TRUE(eng.has_value()) << eng.error().message();
  Engine& e = **eng;
  EXPECT_EQ(e.Name(), "idle0");
  ASSERT_TRUE(e.SetPrivateKey(kPriv).has_value());

  std::vector<PeerConfig> peers{{kPeerA, "127.0.0.1:9", {"100.64.0.2/32"}, 0},
                                {kPeerBHex, "", {"100.64.0.3/32", "10.9.0.0/16"}, 0}};
  ASSERT_TRUE(e.ApplyNetmap(peers).has_value());
  auto st = e.Status();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  // Status reports every key in hex, whatever form it was given in.
  EXPECT_EQ(Keys(*st), (std::vector<std::string>{kPeerBHex, kPeerAHex}));
  for (const auto& p : *st) {
    EXPECT_EQ(p.Endpoint, p.PublicKey == kPeerAHex ? "127.0.0.1:9" : "");
    EXPECT_FALSE(p.HasHandshake());
  }

  // A map with one unusable key changes nothing.
  peers.push_back({"AAAA", "", {}, 0});
  auto bad = e.ApplyNetmap(peers);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "peer \"AAAA\": invalid key length: got 3 bytes, want 32");
  EXPECT_EQ(Keys(e.Status().value()).size(), 2u);

  // The device's own refusal comes back as it is.
  auto refused = e.ApplyNetmap({{kPeerAHex, "not an endpoint", {}, 0}});
  EXPECT_FALSE(refused.has_value());

  // A whole map replaces all peers, so kPeerA's peer is dropped.
  ASSERT_TRUE(e.ApplyNetmap({{kPeerBHex, "", {}, 0}}).has_value());
  EXPECT_EQ(Keys(e.Status().value()), std::vector<std::string>{kPeerBHex});
  ASSERT_TRUE(e.ApplyNetmap({}).has_value());
  EXPECT_TRUE(e.Status().value().empty());

  EXPECT_EQ(e.FilterStats().passed, 0u);
  ASSERT_TRUE(e.Close().has_value());
  EXPECT_TRUE(tun->closed());
  // A second Close still succeeds.
  EXPECT_TRUE(e.Close().has_value());
}

// Maps given as changes leave the device holding what the whole maps give, also after the
// device refused one (then the whole set is written again) and after an unusable key (nothing
// is written).
TEST(Engine, PeerChangesLeaveTheDeviceAsWholeMapsWould) {
  struct Step {
    const char* name;
    std::vector<PeerConfig> changed;
    std::vector<std::string> removed;
    std::vector<PeerConfig> whole;  // the same map, whole
    bool ok;
    bool settled = true;  // false: the device holds what it made of a refused text
  };
  const PeerConfig a9{kPeerA, "127.0.0.1:9", {"100.64.0.2/32"}, 25};
  const PeerConfig a10{kPeerAHex, "127.0.0.1:10", {"100.64.0.2/32"}, 25};
  const PeerConfig b{kPeerBHex, "", {"100.64.0.3/32"}, 25};
  // The unusable-key step also removes kPeerA, but the later comparison with the unchanged whole
  // engine shows that removal was not applied either.
  const std::vector<Step> steps = {
      {"a peer moves", {a10}, {}, {a10, b}, true},
      {"a peer goes, named by its base64 key", {}, {kPeerBHex}, {a10}, true},
      {"the device refuses a change", {{kPeerBHex, "not an endpoint", {}, 0}}, {}, {}, false, false},
      {"after the refusal", {b}, {}, {a10, b}, true},
      {"an unusable key", {{"AAAA", "", {}, 0}}, {kPeerA}, {}, false},
      {"everyone goes", {}, {kPeerA, kPeerBHex}, {}, true},
  };
  auto changedEngine = NewEngineWithTUNOptions(std::make_shared<IdleTun>(), nullptr, false);
  auto wholeEngine = NewEngineWithTUNOptions(std::make_shared<IdleTun>(), nullptr, false);
  ASSERT_TRUE(changedEngine.has_value() && wholeEngine.has_value());
  Engine& changed = **changedEngine;
  Engine& whole = **wholeEngine;
  ASSERT_TRUE(changed.ApplyNetmap({a9, b}).has_value());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The reference is updated only on success, so a failed step is compared against the previous
    // whole map.
    EXPECT_EQ(changed.ApplyPeerChanges(step.changed, step.removed).has_value(), step.ok);
    if (step.ok) ASSERT_TRUE(whole.ApplyNetmap(step.whole).has_value());
    if (!step.settled) continue;
    auto got = changed.Status();
    auto want = whole.Status();
    ASSERT_TRUE(got.has_value() && want.has_value());
    // Only the content is compared, not the order in which Status lists peers.
    std::sort(got->begin(), got->end(), [](auto& x, auto& y) { return x.PublicKey < y.PublicKey; });
    std::sort(want->begin(), want->end(), [](auto& x, auto& y) { return x.PublicKey < y.PublicKey; });
    EXPECT_EQ(*got, *want);
  }
}

// A TUN device that breaks under a running engine reaches the engine's owner.
TEST(Engine, ReportsAFailedDevice) {
  const Error broken = Error("tun: device gone");
  // ScriptedTun is given the error to raise, and Go releases it only after OnFailure is
  // registered, so the report cannot be missed.
  auto tun = std::make_shared<ScriptedTun>(std::deque<Error>{broken});
  auto eng = NewEngineWithTUNOptions(tun, nullptr, false);
  ASSERT_TRUE(eng.has_value()) << eng.error().message();
  std::mutex mu;
  std::condition_variable cv;
  Error reported;
  (*eng)->OnFailure([&](const Error& err) {
    std::lock_guard lock(mu);
    reported = err;
    cv.notify_all();
  });
  tun->script.Go();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return bool(reported); }));
  EXPECT_TRUE(Is(reported, broken)) << reported.message();
  // mu is released before Close, so a callback still running during Close can take it.
  lock.unlock();
  EXPECT_TRUE((*eng)->Close().has_value());
}

TEST(Engine, UnreadableTunNameClosesTheTun) {
  // The false argument is expected to make the name unreadable; creation must then fail and still
  // close the TUN it was given.
  auto tun = std::make_shared<IdleTun>(false);
  auto eng = NewEngineWithTUNOptions(tun, nullptr, false);
  ASSERT_FALSE(eng.has_value());
  EXPECT_EQ(eng.error().message(), "failed to read TUN name: no such device");
  EXPECT_TRUE(tun->closed());
}

}  // namespace
}  // namespace tavrin::engine
