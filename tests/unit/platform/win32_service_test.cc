// A real service under the service manager (Windows or Wine): created, started, read back,
// updated, stopped and deleted; its program is test_service.exe beside this test.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "base/format.h"
#include "platform/windows/windows_host.h"
#include "platform/windows_service.h"

namespace tavrin::platform {
namespace {

// Gives the path of a file in this test executable's directory: the module path is cut after its
// last separator. The character count from GetModuleFileNameW sets the length of the view.
std::string besideThisTest(const std::string& file) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string self = Narrow(std::wstring_view(buf, n));
  return self.substr(0, self.find_last_of("\\/") + 1) + file;
}

// Wine's ntdll exports wine_get_version; Windows' does not.
bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The service name includes the process id, so test processes running side by side never clash.
// TearDown uninstalls even after a failed test, which succeeds when nothing is installed.
class Win32ServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { uninstallWindowsService(name_); }
  // The command line runs test_service.exe with this service's name and the given mode. The exe
  // path is quoted because the directory may contain spaces.
  WindowsServiceInstall Definition(const std::string& mode) {
    WindowsServiceInstall def;
    def.name = name_;
    def.displayName = "Tavrin VPN test " + name_;  // display names are unique too, and tests run side by side
    def.description = "Service-manager test";
    def.commandLine = Format("\"%s\" %s %s", besideThisTest("test_service.exe"), name_, mode);
    // The space in "state dir" and the backslashes in the pipe path check that these values are
    // stored and read back exactly.
    def.environment = {"TAVRIN_STATE_DIR=C:\\state dir", "TAVRIN_SOCKET_PATH=\\\\.\\pipe\\t"};
    def.logPath = "C:\\state dir\\logs\\tavrin.log";
    def.startTimeout = std::chrono::seconds(20);
    // Wine refuses the failure-actions flag (ERROR_INVALID_LEVEL); Windows has it since Vista.
    def.setRecovery = !runningUnderWine();
    return def;
  }
  std::string name_ = Format("tavrin-test-%d", GetCurrentProcessId());
};

TEST_F(Win32ServiceTest, InstallReadUpdateUninstall) {
  ASSERT_FALSE(windowsServiceInstalled(name_));
  auto def = Definition("run");
  // The second install inside the message runs only when the first one failed, to show its error.
  ASSERT_TRUE(installWindowsService(def)) << installWindowsService(def).error().message();
  EXPECT_TRUE(windowsServiceInstalled(name_));
  auto stored = readWindowsService(name_);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->commandLine, def.commandLine);
  EXPECT_EQ(stored->environment, def.environment);

  // Installing over the running service stops it, rewrites it and starts it again.
  def.environment.push_back("TAVRIN_CONTROL_SID=S-1-5-21-1-2-3-1001");
  // The trailing space changes the command line, so reading it back proves the rewrite took
  // effect.
  def.commandLine += " ";
  ASSERT_TRUE(installWindowsService(def));
  stored = readWindowsService(name_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->commandLine, def.commandLine);
  EXPECT_EQ(stored->environment, def.environment);

  ASSERT_TRUE(uninstallWindowsService(name_));
  EXPECT_FALSE(windowsServiceInstalled(name_));
  // Uninstalling an absent service succeeds; TearDown depends on this after the service has
  // already been removed here.
  EXPECT_TRUE(uninstallWindowsService(name_)) << "nothing installed is fine";
  auto gone = readWindowsService(name_);
  ASSERT_FALSE(gone);
  // Once the service is gone, reading it fails when the service is opened.
  EXPECT_TRUE(gone.error().message().starts_with("open service: ")) << gone.error().message();
}

// Install waits for the service to start. In "fail" mode test_service ends at once with exit code
// 1, so the error names that code and the definition's log path.
TEST_F(Win32ServiceTest, ServiceThatStopsAtOnce) {
  auto st = installWindowsService(Definition("fail"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "the service stopped right after starting (exit code 1); see C:\\state dir\\logs\\tavrin.log");
}

// The test process, started from a console, must not count as a service. The probe run inside the
// service must both detect that it is one and redirect its standard streams into the log.
TEST_F(Win32ServiceTest, ServiceProcessKnowsItIsOneAndLogsItsOutput) {
  auto here = runningAsWindowsService();
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_FALSE(*here) << "a test started from a console counted as a service";

  wchar_t temp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, temp);
  ASSERT_GT(n, 0u);
  const std::string log = Narrow(std::wstring_view(temp, n)) + name_ + ".log";
  DeleteFileW(Widen(log).c_str());
  // Exit code 4 here would mean the service process did not know it was one.
  auto st = installWindowsService(Definition("probe \"" + log + "\""));
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(uninstallWindowsService(name_));
  std::FILE* f = _wfopen(Widen(log).c_str(), L"rb");
  ASSERT_NE(f, nullptr);
  // The two expected lines fit well within 4096 bytes. The string is resized to the number of
  // bytes actually read.
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), f));
  std::fclose(f);
  DeleteFileW(Widen(log).c_str());
  EXPECT_NE(text.find("to standard output"), std::string::npos) << text;
  EXPECT_NE(text.find("to standard error"), std::string::npos) << text;
}

// An empty list is written and read back as empty. Values with non-ASCII characters and with a
// second '=' come back unchanged. An unknown service fails when its registry key is opened.
TEST_F(Win32ServiceTest, EnvironmentValue) {
  ASSERT_TRUE(installWindowsService(Definition("run")));
  ASSERT_TRUE(writeServiceEnvironment(name_, {}));
  auto env = readServiceEnvironment(name_);
  ASSERT_TRUE(env);
  EXPECT_TRUE(env->empty());
  std::vector<std::string> unicode{"TAVRIN_STATE_DIR=C:\\données\\名", "A=b=c"};
  ASSERT_TRUE(writeServiceEnvironment(name_, unicode));
  EXPECT_EQ(readServiceEnvironment(name_).value_or(std::vector<std::string>{}), unicode);
  EXPECT_TRUE(readServiceEnvironment("tavrin-no-such-service").error().message().starts_with(
      "open the service registry key: "));
}

// Surrounding spaces are trimmed, and both a SID and an account name are accepted. Blank input
// gives its own error. The account running the tests must not be S-1-5-18, and it resolves to the
// same SID by either form.
TEST(ControlUser, LookupByNameOrSID) {
  EXPECT_EQ(lookupControlUserSID(" S-1-5-18 ").value_or("?"), "S-1-5-18");
  EXPECT_EQ(lookupControlUserSID("no-such-account-tavrin").error().message(),
            "unknown user \"no-such-account-tavrin\"");
  EXPECT_EQ(lookupControlUserSID("  ").error().message(), "empty control user");
  // The account running the tests is found by its SID and by its name alike.
  auto self = detectControlUserSID();
  ASSERT_TRUE(self.has_value());
  EXPECT_NE(*self, "S-1-5-18");
  EXPECT_EQ(lookupControlUserSID(*self).value_or("?"), *self);
  wchar_t name[256];
  DWORD len = 256;
  ASSERT_TRUE(GetUserNameW(name, &len));
  EXPECT_EQ(lookupControlUserSID(Narrow(name)).value_or("?"), *self);
}

TEST(ServiceStateName, Names) {
  EXPECT_EQ(serviceStateName(kServiceStopped), "stopped");
  EXPECT_EQ(serviceStateName(kServiceStartPending), "starting");
  EXPECT_EQ(serviceStateName(kServiceStopPending), "stopping");
  EXPECT_EQ(serviceStateName(kServiceRunning), "running");
  // A state with no name is given as its number.
  EXPECT_EQ(serviceStateName(7), "in state 7");
}

}  // namespace
}  // namespace tavrin::platform
