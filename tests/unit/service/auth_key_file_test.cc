/*
 * Tests the client's auth key file. ReadAuthKeyFrom takes the trimmed value of the first line
 * named exactly TAVRIN_AUTH_KEY. AuthKeyFilePath maps a system name to a location, or to empty for
 * an unknown system. writeAuthKeyTo creates a 0700 directory and a 0600 file, replaces the file
 * without leaving a .tmp, and refuses keys that hold a line break.
 */
#include "service/auth_key_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <sys/stat.h>

#include "unit/client/temp_env.h"

namespace tavrin::service {
namespace {

TEST(ReadAuthKeyFrom, FirstExactlyNamedLine) {
  // A random suffix keeps runs from sharing a file.
  auto path = std::filesystem::temp_directory_path() / ("tavrin-authkey-" + std::to_string(std::random_device{}()));
  struct Case {
    std::string content, want;
  } cases[] = {
      {"TAVRIN_AUTH_KEY=tskey-abc\n", "tskey-abc"},
      {"  TAVRIN_AUTH_KEY=k=with=equals  \r\n", "k=with=equals"},
      {"OTHER=1\nTAVRIN_AUTH_KEYS=no\ntavrin_auth_key=no\nTAVRIN_AUTH_KEY=second\nTAVRIN_AUTH_KEY=third", "second"},
      {"TAVRIN_AUTH_KEY=\nTAVRIN_AUTH_KEY=later", ""},
      {"no key here\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Truncating on each case keeps earlier content from leaking into the next read. The cases
    // show surrounding whitespace and \r trimmed, later '=' kept, first exact name winning, and an
    // empty value returned as is.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(ReadAuthKeyFrom(path.string()), c.want) << c.content;
  }
  std::filesystem::remove(path);
  // Once the file is removed, reading gives an empty key rather than an error.
  EXPECT_EQ(ReadAuthKeyFrom(path.string()), "");
}

TEST(AuthKeyFilePath, PerSystem) {
  // The surrounding spaces and trailing backslashes of ProgramData are dropped before
  // tavrin\client.env is appended; when it is unset, C:\ProgramData is used.
  setenv("ProgramData", " D:\\Data\\\\ ", 1);
  EXPECT_EQ(AuthKeyFilePath("windows"), "D:\\Data\\tavrin\\client.env");
  unsetenv("ProgramData");
  EXPECT_EQ(AuthKeyFilePath("windows"), "C:\\ProgramData\\tavrin\\client.env");
  EXPECT_EQ(AuthKeyFilePath("linux"), "/etc/tavrin/client.env");
  EXPECT_EQ(AuthKeyFilePath("darwin"), "/Library/Application Support/tavrin/client.env");
  EXPECT_EQ(AuthKeyFilePath("plan9"), "");
}

// Only the permission bits are returned; 0 when stat fails.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(WriteAuthKeyFile, OwnerOnlyAndReplaced) {
  tavrin::testing::TempDir dir;
  std::string path = dir.str() + "/etc/tavrin/client.env";
  ASSERT_TRUE(writeAuthKeyTo(path, "tskey-first"));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(dir.str() + "/etc/tavrin"), 0700u);
  EXPECT_EQ(ReadAuthKeyFrom(path), "tskey-first");

  // A replacement never leaves a window with looser bits or a half-written file behind.
  std::filesystem::permissions(path, std::filesystem::perms::all);
  ASSERT_TRUE(writeAuthKeyTo(path, "tskey-second"));
  EXPECT_EQ(ModeOf(path), 0600u);
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "TAVRIN_AUTH_KEY=tskey-second\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A line break would store a different key than the one given.
  auto split = writeAuthKeyTo(path, "tskey\nTAVRIN_AUTH_KEY=other");
  ASSERT_FALSE(split);
  EXPECT_EQ(ReadAuthKeyFrom(path), "tskey-second");

  EXPECT_EQ(writeAuthKeyFile("plan9", "k").error().message(), "no auth key file location for plan9");
  // A regular file standing where a directory is needed makes directory creation fail, with the
  // error prefixed.
  std::ofstream(dir.str() + "/file");
  auto blocked = writeAuthKeyTo(dir.str() + "/file/client.env", "k");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().message().starts_with("create auth key dir: ")) << blocked.error().message();
}

}  // namespace
}  // namespace tavrin::service
