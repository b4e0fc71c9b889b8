// The netlink watcher in a network namespace of its own, changed by the real ip tool: what it
// decodes, what it ignores and how it folds a burst. Needs root for the namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/command.h"
#include "platform/network_watch.h"

namespace tavrin::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class NetlinkWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    std::promise<int> ns;
    auto nsFd = ns.get_future();
    watcher_ = std::thread([this, &ns] {
      // Namespaces are per thread: only this one (and the commands run below) sees the new one.
      if (::unshare(CLONE_NEWNET) != 0) {
        ns.set_value(-1);
        return;
      }
      // The links exist and are up before the watch starts, so what follows is all it reports.
      for (const auto& args : std::vector<std::vector<std::string>>{
               {"link", "add", "tav0", "type", "veth", "peer", "name", "tunpeer"},
               {"link", "add", "nch0", "type", "veth", "peer", "name", "nch0p"},
               {"link", "set", "tav0", "up"},
               {"link", "set", "tunpeer", "up"},
               {"link", "set", "nch0", "up"},
               {"link", "set", "nch0p", "up"}}) {
        if (!RunCommand("ip", args)) {
          ns.set_value(-1);
          return;
        }
      }
      ns.set_value(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
      status_ = WatchHostNetwork(ctx_, "tav0", [this](const std::string& what) {
        std::lock_guard lock(mu_);
        changes_.push_back(what);
        cv_.notify_all();
      });
    });
    nsFd_ = nsFd.get();
    ASSERT_GE(nsFd_, 0) << "no namespace with veth links";
  }
  void TearDown() override {
    cancel_();
    if (watcher_.joinable()) watcher_.join();
    if (nsFd_ >= 0) ::close(nsFd_);
    EXPECT_TRUE(status_.has_value()) << status_.error().message();
  }

  // Runs ip with each argument list inside the watched namespace.
  void ip(const std::vector<std::vector<std::string>>& commands) {
    std::thread([&] {
      ASSERT_EQ(::setns(nsFd_, CLONE_NEWNET), 0);
      for (const auto& args : commands) {
        auto out = RunCommand("ip", args);
        ASSERT_TRUE(out.has_value()) << out.error().message();
      }
    }).join();
  }

  // Every change reported until one contains want (or 10 s passed).
  std::vector<std::string> changesUntil(const std::string& want) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] {
      for (const auto& c : changes_) {
        if (c.find(want) != std::string::npos) return true;
      }
      return false;
    });
    return std::exchange(changes_, {});
  }

 private:
  std::pair<Context, CancelFunc> made_ = WithCancel(Context::Background());
  Context ctx_ = made_.first;
  CancelFunc cancel_ = made_.second;
  std::thread watcher_;
  int nsFd_ = -1;
  Status status_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> changes_;
};

TEST_F(NetlinkWatch, ReportsUnderlayChangesAndIgnoresTheTunnel) {
  ip({{"addr", "add", "100.64.0.1/32", "dev", "tav0"},
      {"addr", "add", "10.9.0.1/24", "dev", "nch0"},
      {"route", "add", "default", "via", "10.9.0.2", "dev", "nch0"}});
  auto seen = changesUntil("default route via 10.9.0.2 added on nch0");
  ASSERT_FALSE(seen.empty());
  std::string all;
  for (const auto& c : seen) all += c + "\n";
  EXPECT_THAT(all, HasSubstr("address 10.9.0.1 added on nch0"));
  EXPECT_THAT(all, HasSubstr("default route via 10.9.0.2 added on nch0"));
  EXPECT_THAT(all, Not(HasSubstr("tav0")));

  // Moving to a new address.
  ip({{"addr", "add", "10.10.0.7/24", "dev", "nch0"}, {"addr", "del", "10.9.0.1/24", "dev", "nch0"}});
  seen = changesUntil("address 10.9.0.1 removed from nch0");
  all.clear();
  for (const auto& c : seen) all += c + "\n";
  EXPECT_THAT(all, HasSubstr("address 10.10.0.7 added on nch0"));
  EXPECT_THAT(all, HasSubstr("address 10.9.0.1 removed from nch0"));

  // The far end going down takes the carrier away while nch0 itself stays up.
  ip({{"link", "set", "nch0p", "down"}});
  seen = changesUntil("link nch0 down");
  ASSERT_FALSE(seen.empty());
  EXPECT_THAT(seen.back(), HasSubstr("link nch0 down"));
}

}  // namespace
}  // namespace tavrin::platform
