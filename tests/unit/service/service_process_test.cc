/*
 * Tests prepareServiceProcess, which fills in the state dir and socket path variables the service
 * environment left unset. It opens the service log under the state dir with owner-only permissions
 * and switches log timestamps to UTC. Each test sets its environment through ScopedEnv and turns
 * UTC off again, so later tests see local time.
 */
#include "service/service_process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>

#include "base/log.h"
#include "unit/client/temp_env.h"

namespace tavrin::service {
namespace {

namespace fs = std::filesystem;

// Returns a marker when the variable is unset, so an unset value cannot pass for a set one.
std::string envOr(const char* name, const char* missing) {
  const char* v = std::getenv(name);
  return v ? v : missing;
}

TEST(PrepareServiceProcess, FillsOnlyWhatTheServiceEnvironmentLeftOut) {
  tavrin::testing::TempDir dir;
  const std::string state = dir.str() + "/state";
  // An empty stored socket path counts as missing; in the "state dir stored" case it is replaced
  // by the Linux default. With nothing stored on Windows, the state dir is ProgramData plus
  // "\tavrin".
  struct Case {
    const char* name;
    std::string system;
    std::optional<std::string> stateDir, socketPath;
    std::string wantStateDir, wantSocketPath, wantLog;
  } cases[] = {
      {"both stored", "windows", state, R"(\\.\pipe\custom)", state, R"(\\.\pipe\custom)", state + R"(\logs\tavrin.log)"},
      {"state dir stored", "linux", state, "", state, "/run/tavrin/tavrin.sock", state + "/logs/tavrin.log"},
      // ProgramData decides the state dir; on this host the backslashes are part of a file name.
      {"nothing stored", "windows", std::nullopt, std::nullopt, dir.str() + R"(/pd\tavrin)",
       R"(\\.\pipe\ProtectedPrefix\Administrators\tavrin\control)", dir.str() + R"(/pd\tavrin\logs\tavrin.log)"},
  };
  for (const auto& c : cases) {
    tavrin::testing::ScopedEnv env;
    env.Set("TAVRIN_STATE_DIR", c.stateDir).Set("TAVRIN_SOCKET_PATH", c.socketPath).Set("ProgramData", dir.str() + "/pd");
    auto file = prepareServiceProcess(c.system);
    // Turned off before any ASSERT can return early, because the call switched logging to UTC for
    // the whole process.
    log::SetUTC(false);
    ASSERT_TRUE(file) << c.name << ": " << file.error().message();
    EXPECT_EQ(envOr("TAVRIN_STATE_DIR", "(unset)"), c.wantStateDir) << c.name;
    EXPECT_EQ(envOr("TAVRIN_SOCKET_PATH", "(unset)"), c.wantSocketPath) << c.name;
    struct stat st{};
    ASSERT_EQ(::stat(c.wantLog.c_str(), &st), 0) << c.name << ": no log at " << c.wantLog;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
  }
}

TEST(PrepareServiceProcess, LogLinesInUTC) {
  tavrin::testing::TempDir dir;
  tavrin::testing::ScopedEnv env;
  env.Set("TAVRIN_STATE_DIR", dir.str()).Set("TZ", "XST-05:30");  // a zone that is never UTC
  ::tzset();
  auto utc = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
    return std::string(buf);
  };
  // UTC is read just before and just after the call, so the stamp taken between them must equal
  // one of the two.
  std::string local = log::Prefix(), before = utc();
  ASSERT_TRUE(prepareServiceProcess("linux"));
  std::string stamped = log::Prefix(), after = utc();
  log::SetUTC(false);
  env.Set("TZ", std::nullopt);
  ::tzset();
  // The first 16 characters cover the date, hour and minute, so a match would mean the zone set
  // above had no effect.
  EXPECT_NE(local.substr(0, 16), before.substr(0, 16)) << "the test's zone did not apply";
  EXPECT_TRUE(stamped == before || stamped == after) << stamped << " is not UTC " << before;
}

TEST(PrepareServiceProcess, LogThatCannotOpenIsTheError) {
  tavrin::testing::TempDir dir;
  // A regular file where the state dir belongs makes the log folder impossible to create, and that
  // error is returned.
  std::ofstream(dir.path() / "file") << "not a directory";
  tavrin::testing::ScopedEnv env;
  env.Set("TAVRIN_STATE_DIR", dir.str() + "/file").Set("TAVRIN_SOCKET_PATH", "/run/x.sock");
  auto file = prepareServiceProcess("linux");
  ASSERT_FALSE(file);
  EXPECT_TRUE(file.error().message().starts_with("create log dir: ")) << file.error().message();
}

}  // namespace
}  // namespace tavrin::service
