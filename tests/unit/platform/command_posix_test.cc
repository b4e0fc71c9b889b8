#include <gtest/gtest.h>
#include <signal.h>

#include "platform/command.h"

namespace tavrin::platform {
namespace {

TEST(RunCommand, CollectsBothStreamsWithoutAShell) {
  // The argument reaches the program as one word, metacharacters and all.
  auto out = RunCommand("printf", {"%s|%s\\n", "a b;$(echo no)", "*"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "a b;$(echo no)|*\n");

  out = RunCommand("sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "out\nerr\n");
}

TEST(RunCommand, FeedsStandardInput) {
  std::string big(1 << 20, 'x');
  auto out = RunCommand("wc", {"-c"}, big);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(std::stoul(*out), big.size());

  // A child that ignores its input must not stall or kill us.
  out = RunCommand("true", {}, big);
  EXPECT_TRUE(out.has_value());
}

TEST(RunCommand, ChildStartsWithNoSignalBlocked) {
  // The daemon's threads block the stop signals for its watcher; a child must not inherit
  // that, or a stuck command could not be stopped.
  sigset_t stop, before;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, &before);
  auto out = RunCommand("grep", {"SigBlk", "/proc/self/status"});
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\n");
}

TEST(RunCommand, FailuresCarryCommandStatusAndOutput) {
  struct Case {
    std::string prog;
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {"sh", {"-c", "echo '  broken  '; exit 3"}, "sh -c echo '  broken  '; exit 3: exit status 3: broken"},
      {"sh", {"-c", "exit 4"}, "sh -c exit 4: exit status 4"},
      {"sh", {"-c", "kill -TERM $$"}, "sh -c kill -TERM $$: signal: Terminated"},
      {"/nonexistent/tool", {"x"}, R"(/nonexistent/tool x: exec: "/nonexistent/tool": No such file or directory)"},
  };
  for (const auto& c : cases) {
    auto out = RunCommand(c.prog, c.args);
    ASSERT_FALSE(out.has_value()) << c.want;
    EXPECT_EQ(out.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tavrin::platform
