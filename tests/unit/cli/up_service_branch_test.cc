// `up` under a service manager that is handed the daemon, with a stand-in for that manager.
#include <gtest/gtest.h>

#include "cli/service_branch.h"
#include "cli/up.h"
#include "unit/client/temp_env.h"

namespace tavrin::cli {
namespace {

class FakeBranch : public ServiceBranch {
 public:
  std::function<Status()> prepare;
  Status runResult;
  int runs = 0;
  Status Prepare() override { return prepare(); }
  Status Run(const service::RunFunc&) override {
    ++runs;
    return runResult;
  }
};

TEST(UpAsService, PreparesBeforeTheOptionsAndHandsTheDaemonOver) {
  tavrin::testing::TempDir dir;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> prepareError;  // else Prepare stores the auth key in the environment
    Status runResult;
    int wantStatus, wantRuns;
    std::string wantStderrEnd;
  } cases[] = {
      // Options that would fail to parse are never read when preparing fails.
      {"preparing fails", {"--bogus"}, "open log: denied", {}, 1, 0, "Error: open log: denied\n"},
      // The key Prepare put in the environment is the option's default, so the options came after.
      {"service stops cleanly", {"--server=ctl:1"}, std::nullopt, {}, 0, 1, ""},
      {"service ends with an error", {"--server=ctl:1"}, std::nullopt, Fail(std::string("dispatcher gone")), 1, 1,
       "Error: dispatcher gone\n"},
      {"daemon refused", {"--server="}, std::nullopt, {}, 1, 0, "Error: server address is required\n"},
  };
  for (const auto& c : cases) {
    tavrin::testing::ScopedEnv env;
    env.Set("TAVRIN_AUTH_KEY", std::nullopt).Set("TAVRIN_STATE_DIR", dir.str()).Set("TAVRIN_SOCKET_PATH", dir.str() + "/s");
    FakeBranch branch;
    branch.prepare = [&]() -> Status {
      if (c.prepareError) return Fail(*c.prepareError);
      env.Set("TAVRIN_AUTH_KEY", "key-from-the-service-environment");
      return {};
    };
    branch.runResult = c.runResult;
    ::testing::internal::CaptureStderr();
    int status = runUp(c.args, &branch);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.wantStatus) << c.name << ": " << err;
    EXPECT_EQ(branch.runs, c.wantRuns) << c.name;
    EXPECT_TRUE(err.ends_with(c.wantStderrEnd)) << c.name << ": " << err;
  }
}

}  // namespace
}  // namespace tavrin::cli
