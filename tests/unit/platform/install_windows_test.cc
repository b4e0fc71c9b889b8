// `install` and `uninstall` against the real service manager (Windows or Wine). The installed
// program is test_service.exe beside this test, which runs as a service when started with `up`.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/format.h"
#include "cli/install.h"
#include "platform/windows/windows_host.h"
#include "platform/windows_service.h"
#include "service/auth_key_file.h"
#include "service/windows_host.h"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;

std::string besideThisTest(const std::string& file) {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::string self = platform::Narrow(std::wstring_view(buf, n));
  return self.substr(0, self.find_last_of("\\/") + 1) + file;
}

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A service, display name, state directory and key file of this test process's own.
class WindowsInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_->Elevated()) << "the service tests need an elevated account";
    fs::remove_all(root_);
  }
  void TearDown() override {
    platform::uninstallWindowsService(layout_.name);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  struct Run {
    int status;
    std::string out, err;
  };
  Run Install(const Args& args) {
    std::ostringstream out, err;
    int status = runInstall(args, *host_, out, err);
    return {status, out.str(), err.str()};
  }
  Run Uninstall() {
    std::ostringstream out, err;
    int status = runUninstall(*host_, out, err);
    return {status, out.str(), err.str()};
  }
  service::Config Stored() {
    auto cfg = host_->ReadInstalled();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg.value_or(service::Config{});
  }

  const std::string name_ = Format("tavrin-install-test-%d", GetCurrentProcessId());
  const std::string root_ = (fs::temp_directory_path() / name_).string();
  const std::string stateDir_ = root_ + "\\state dir";
  const std::string program_ = besideThisTest("test_service.exe");
  service::WindowsLayout layout_ = [this] {
    service::WindowsLayout l;
    l.name = name_;
    l.displayName = "Tavrin VPN test " + name_;
    l.authKeyFile = root_ + "\\key\\client.env";
    // Wine refuses the failure-actions flag; Windows has it since Vista.
    l.setRecovery = !runningUnderWine();
    return l;
  }();
  std::unique_ptr<service::ServiceHost> host_ = service::NewWindowsHost(layout_);
};

TEST_F(WindowsInstallTest, InstallsKeepsSettingsOnReinstallAndUninstalls) {
  const std::string pipe = "\\\\.\\pipe\\" + name_;
  auto first = Install({"--server=a:1", "--authkey=tskey-first", "--state-dir=" + stateDir_, "--socket=" + pipe,
                        "--binary=" + program_, "--hostname=node 1", "--accept-dns=false", "--tls-pin=sha256:aa",
                        "--tls-pin=sha256:bb", "--mtu=1380", "--accept-routes", "--control-user= S-1-5-18 "});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, Format("tavrin daemon installed.\nSocket: %s\nControl pipe usable by: S-1-5-18 (and "
                              "administrators)\n",
                              pipe));
  ASSERT_TRUE(host_->Installed());

  // The key lives only in its file; the service manager holds the rest.
  auto stored = platform::readWindowsService(name_);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->commandLine.find("tskey-first"), std::string::npos) << stored->commandLine;
  for (const auto& entry : stored->environment) EXPECT_EQ(entry.find("tskey-first"), std::string::npos) << entry;
  EXPECT_EQ(service::ReadAuthKeyFrom(layout_.authKeyFile), "tskey-first");
  EXPECT_TRUE(fs::is_directory(stateDir_));

  service::Config cfg = Stored();
  service::Config want = cfg;
  want.ServerAddr = "a:1";
  want.AuthKey = "tskey-first";
  want.STUNAddr = "a:3478";
  want.Hostname = "node 1";
  want.StateDir = stateDir_;
  want.SocketPath = pipe;
  want.BinaryPath = program_;
  want.AcceptDNS = false;
  want.TLSPin = "sha256:aa,sha256:bb";
  want.MTU = 1380;
  want.AcceptRoutes = true;
  want.ControlSID = "S-1-5-18";
  EXPECT_EQ(cfg, want);

  // Nothing but the program (which is never taken over): everything stored stays, except the
  // control pipe, which goes to the administrator now installing.
  auto again = Install({"--binary=" + program_});
  ASSERT_EQ(again.status, 0) << again.err;
  auto admin = host_->DetectControlUser();
  ASSERT_TRUE(admin.has_value());
  cfg.ControlSID = admin->sid;
  EXPECT_EQ(Stored(), cfg);

  auto gone = Uninstall();
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out, "tavrin daemon uninstalled.\n");
  EXPECT_FALSE(host_->Installed());
  EXPECT_FALSE(fs::exists(layout_.authKeyFile));
  EXPECT_TRUE(fs::is_directory(stateDir_)) << "uninstalling keeps the node's state";
  EXPECT_EQ(Uninstall().status, 0) << "nothing installed is fine";
}

TEST_F(WindowsInstallTest, UnreadableInstalledServiceIsNotReused) {
  // A service of the same name that does not run `up` cannot supply settings.
  platform::WindowsServiceInstall def;
  def.name = name_;
  def.displayName = layout_.displayName;
  def.commandLine = Format("\"%s\" %s run", program_, name_);
  def.setRecovery = layout_.setRecovery;
  ASSERT_TRUE(platform::installWindowsService(def));
  auto run = Install({"--authkey=k", "--binary=" + program_});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Error: cannot reuse the installed service settings (service command does not invoke tavrin up)\n"
            "The stored definition is unreadable; run `tavrin uninstall` and install again with full flags.\n");
}

}  // namespace
}  // namespace tavrin::cli
