/*
 * Tests openBrowser, which starts xdg-open, found through PATH, with the address. The fixture
 * points PATH at a fresh directory named with the process id, so only a script the test writes
 * there can be found. It restores the old PATH and deletes the directory afterwards. The scripts
 * report back through files that the tests poll for. The tests check that the address arrives as
 * one untouched argument, that the finished handler is not left as a zombie of this process, and
 * the error when no handler exists.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "desktop/command.h"

namespace tavrin::desktop {
namespace {

namespace fs = std::filesystem;

// A search path holding only what the test puts there, restored afterwards.
class DesktopOpenBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tavrin-desktop-browser-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const char* old = std::getenv("PATH");
    // An unset PATH is remembered, and later restored, as empty.
    oldPath_ = old == nullptr ? "" : old;
    ::setenv("PATH", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string oldPath_;
};

TEST_F(DesktopOpenBrowser, HandlerGetsTheAddressAsOneArgumentWithoutAShell) {
  // Records its arguments, then publishes them in one rename.
  const fs::path handler = dir_ / "xdg-open";
  std::ofstream(handler) << "#!/bin/sh\n"
                         << "printf '%s\\n' \"$#\" \"$1\" > '" << (dir_ / "args.tmp").string() << "'\n"
                         << "/bin/mv '" << (dir_ / "args.tmp").string() << "' '" << (dir_ / "args").string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all);
  // Under a shell, $( ) would run touch, and the semicolon or the space would split the address.
  const std::string url = "http://127.0.0.1:1/?a=$(touch " + (dir_ / "pwned").string() + ");b c";

  ASSERT_TRUE(openBrowser(url));
  const fs::path args = dir_ / "args";
  // Polls up to 200 times at 100 ms, 20 seconds in all, for the rename to appear.
  for (int i = 0; i < 200 && !fs::exists(args); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::stringstream got;
  got << std::ifstream(args).rdbuf();
  // Exactly one argument, equal to the address byte for byte.
  EXPECT_EQ(got.str(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

// The state letter and parent of a process, from /proc; nullopt once it is gone.
std::optional<std::pair<char, pid_t>> stateAndParent(pid_t pid) {
  // A missing process gives an empty read and so no closing parenthesis. The last one is used
  // because the command name inside the parentheses may itself contain spaces or parentheses.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  return std::make_pair(state, parent);
}

TEST_F(DesktopOpenBrowser, FinishedHandlerIsNotLeftAsTheProcesssZombie) {
  const fs::path handler = dir_ / "xdg-open";
  std::ofstream(handler) << "#!/bin/sh\n"
                         << "echo $$ > '" << (dir_ / "pid.tmp").string() << "'\n"
                         << "/bin/mv '" << (dir_ / "pid.tmp").string() << "' '" << (dir_ / "pid").string() << "'\n";
  fs::permissions(handler, fs::perms::owner_all);

  ASSERT_TRUE(openBrowser("http://127.0.0.1:1/"));
  const fs::path pidFile = dir_ / "pid";
  for (int i = 0; i < 200 && !fs::exists(pidFile); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  // Bounded wait for the handler to finish: gone, or a zombie of whoever must reap it.
  auto seen = stateAndParent(pid);
  for (int i = 0; i < 200 && seen && seen->first != 'Z'; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = stateAndParent(pid);
  }
  // Gone means something reaped it. A zombie is acceptable only when its parent is another
  // process.
  if (seen) {
    EXPECT_EQ(seen->first, 'Z') << "the handler never finished";
    EXPECT_NE(seen->second, ::getpid()) << "the handler is this process's zombie";
  }
}

TEST_F(DesktopOpenBrowser, NoHandlerIsAnError) {
  auto opened = openBrowser("http://127.0.0.1:38524");
  ASSERT_FALSE(opened);
  // The message quotes the program name and the system's text for a missing file.
  EXPECT_EQ(opened.error().message(), "exec: \"xdg-open\": No such file or directory");
}

}  // namespace
}  // namespace tavrin::desktop
