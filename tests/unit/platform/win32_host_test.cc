// The Win32 runner, adapter lookup and tool resolution, run under Windows or Wine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/command.h"
#include "platform/network_watch.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// RunCommand returns the output, while run returns only a status. A failure message gives the
// command line and "exit status N", followed by ": " and the program's output when it printed any.
TEST(Win32Run, CollectsOutputAndReportsExitStatus) {
  auto out = RunCommand("cmd.exe", {"/c", "echo hello"});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_THAT(*out, StartsWith("hello"));

  auto st = run("cmd.exe", {"/c", "exit 3"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cmd.exe /c exit 3: exit status 3");

  // The & comes right after "refused" so that echo prints no trailing space, and the message shows
  // the output as exactly "refused".
  st = run("cmd.exe", {"/c", "echo refused& exit 1"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "cmd.exe /c echo refused& exit 1: exit status 1: refused");
}

TEST(Win32Run, MissingProgramFailsToStart) {
  auto st = run(R"(C:\nonexistent\tool.exe)", {"x"});
  ASSERT_FALSE(st.has_value());
  // The raw string keeps the doubled backslashes, so the quoted program path appears in the
  // message with each backslash escaped.
  EXPECT_THAT(st.error().message(), StartsWith(R"(C:\nonexistent\tool.exe x: exec: "C:\\nonexistent\\tool.exe": )"));
}

TEST(Win32InterfaceIndex, UnknownAdapter) {
  auto idx = interfaceIndex("no such adapter");
  ASSERT_FALSE(idx.has_value());
  EXPECT_EQ(idx.error().message(), R"(failed to resolve interface "no such adapter": no such network interface)");
}

TEST(Win32SystemTool, FindsShippedToolsUnderSystem32) {
  EXPECT_THAT(systemTool("cmd"), EndsWith(R"(\System32\cmd.exe)"));
  // An unknown tool name is returned unchanged.
  EXPECT_EQ(systemTool("no-such-tool"), "no-such-tool");
}

// Wine accepts the change notifications without delivering any, so this checks that they are
// registered and released again and that cancelling ends the watch.
TEST(Win32NetworkWatch, RegistersAndEndsWithItsContext) {
  // The watch must still be running after 1.5 s and must end within 5 s once cancelled. The
  // promise carries its Status out of the thread.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::promise<Status> done;
  std::thread watcher([&, ctx = ctx] { done.set_value(WatchHostNetwork(ctx, "tavrin", [](const std::string&) {})); });
  auto result = done.get_future();
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(1500)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  watcher.join();
  auto status = result.get();
  EXPECT_TRUE(status.has_value()) << status.error().message();
}

}  // namespace
}  // namespace tavrin::platform
