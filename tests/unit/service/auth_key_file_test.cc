#include "service/auth_key_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

namespace tavrin::service {
namespace {

TEST(ReadAuthKeyFrom, FirstExactlyNamedLine) {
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
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(ReadAuthKeyFrom(path.string()), c.want) << c.content;
  }
  std::filesystem::remove(path);
  EXPECT_EQ(ReadAuthKeyFrom(path.string()), "");
}

TEST(AuthKeyFilePath, PerSystem) {
  setenv("ProgramData", " D:\\Data\\\\ ", 1);
  EXPECT_EQ(AuthKeyFilePath("windows"), "D:\\Data\\tavrin\\client.env");
  unsetenv("ProgramData");
  EXPECT_EQ(AuthKeyFilePath("windows"), "C:\\ProgramData\\tavrin\\client.env");
  EXPECT_EQ(AuthKeyFilePath("linux"), "/etc/tavrin/client.env");
  EXPECT_EQ(AuthKeyFilePath("darwin"), "/Library/Application Support/tavrin/client.env");
  EXPECT_EQ(AuthKeyFilePath("plan9"), "");
}

}  // namespace
}  // namespace tavrin::service
