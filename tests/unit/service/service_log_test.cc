/*
 * Tests the service's log file. openServiceLog creates the folder and file with owner-only
 * permissions. When the existing log has reached kServiceLogRotateSize, it moves that log to the
 * ".1" name before starting a fresh file. serviceLogPath builds the path under a state dir with
 * the separator of the named system.
 */
#include "service/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "unit/client/temp_env.h"

namespace tavrin::service {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(OpenServiceLog, RotatesAtEightMebibytes) {
  struct Case {
    uintmax_t size;
    bool rotated;
  } cases[] = {{kServiceLogRotateSize - 1, false}, {kServiceLogRotateSize, true}, {kServiceLogRotateSize + 9, true}};
  for (const auto& c : cases) {
    tavrin::testing::TempDir dir;
    fs::path log = dir.path() / "logs" / "tavrin.log";
    fs::create_directories(log.parent_path());
    // A prior ".1" file shows that rotation replaces the older generation and that, without
    // rotation, it is left alone.
    std::ofstream(log.string() + ".1") << "older generation";
    std::ofstream(log, std::ios::binary) << std::string(c.size, 'x');

    auto f = openServiceLog(log.string());
    ASSERT_TRUE(f) << f.error().message();
    std::fputs("new line\n", f->get());
    f->reset();

    if (c.rotated) {
      EXPECT_EQ(Slurp(log), "new line\n") << c.size;
      EXPECT_EQ(fs::file_size(log.string() + ".1"), c.size);
    } else {
      // Without rotation the line is appended: the old size plus the 9 bytes of "new line\n".
      EXPECT_EQ(fs::file_size(log), c.size + 9) << c.size;
      EXPECT_EQ(Slurp(log.string() + ".1"), "older generation");
    }
  }
}

TEST(OpenServiceLog, CreatesOwnerOnlyFolderAndFile) {
  tavrin::testing::TempDir dir;
  std::string path = serviceLogPath(dir.str() + "/state", "linux");
  EXPECT_EQ(path, dir.str() + "/state/logs/tavrin.log");
  auto f = openServiceLog(path);
  ASSERT_TRUE(f) << f.error().message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir.str() + "/state/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(serviceLogPath(R"(C:\ProgramData\tavrin)", "windows"), R"(C:\ProgramData\tavrin\logs\tavrin.log)");

  // A file standing where the log's folder belongs is reported as such.
  std::ofstream(dir.str() + "/blocked");
  // Because "blocked" is a regular file, the folder under it cannot be created, and the error
  // names that step.
  auto blocked = openServiceLog(dir.str() + "/blocked/logs/tavrin.log");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create log dir: ")) << blocked.error().message();
}

}  // namespace
}  // namespace tavrin::service
