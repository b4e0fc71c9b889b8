/*
 * Drives the install and uninstall commands against a systemd host built on a scratch directory,
 * with a shell script standing in for systemctl. The script appends each call's arguments to a log
 * and answers show from a state file the test writes. Each test sets the service state with
 * SetState, runs runInstall or runUninstall, then reads the systemctl calls back with Calls and
 * the stored settings with Stored. Tests check the output, the exit status, the unit and key files
 * on disk, and what a reinstall keeps.
 */
#include "cli/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "service/auth_key_file.h"
#include "service/systemd_host.h"
#include "unit/client/temp_env.h"

namespace tavrin::cli {
namespace {

namespace fs = std::filesystem;

// Reads the whole file; a missing file yields an empty string, which Calls relies on when no log
// exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A scratch root: the unit directory and key file under it, and a stand-in systemctl that
// records its arguments and answers `show` from a file the test controls.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears the variables the commands read, so values from the environment the tests run in
    // cannot affect results.
    env_.Set("TAVRIN_AUTH_KEY", std::nullopt).Set("SUDO_UID", std::nullopt).Set("SUDO_GID", std::nullopt);
    layout_.unitPath = root_.str() + "/etc/systemd/system/tavrin.service";
    layout_.authKeyFile = root_.str() + "/etc/tavrin/client.env";
    layout_.systemctl = root_.str() + "/systemctl";
    // A short start timeout keeps the still-activating case fast, and it appears in that case's
    // error text as 600ms.
    layout_.startTimeout = std::chrono::milliseconds(600);
    // The script logs "$*" (the arguments joined by spaces), prints the state file for show, and
    // exits 0 every time.
    std::ofstream(layout_.systemctl) << "#!/bin/sh\necho \"$*\" >> '" << Log() << "'\n"
                                     << "[ \"$1\" = show ] && cat '" << StatePath() << "'\nexit 0\n";
    // owner_all gives the owner read, write and execute, which makes the script runnable.
    fs::permissions(layout_.systemctl, fs::perms::owner_all);
    // Each test starts with a service that is up, so installs succeed unless a test changes the
    // state.
    SetState("active", "running", 0);
    // The host is built after the layout is filled in, so it uses these scratch paths.
    host_ = service::NewSystemdHost(layout_);
  }

  std::string Log() const { return root_.str() + "/systemctl.log"; }
  std::string StatePath() const { return root_.str() + "/state.txt"; }
  std::string StateDir() const { return root_.str() + "/var/lib/tavrin"; }
  // Writes the three properties that the show call prints back.
  void SetState(const std::string& active, const std::string& sub, int status) {
    std::ofstream(StatePath()) << "ActiveState=" << active << "\nSubState=" << sub << "\nExecMainStatus=" << status
                               << "\n";
  }
  // The calls since the last look.
  std::vector<std::string> Calls() {
    std::vector<std::string> calls;
    std::istringstream in(Slurp(Log()));
    for (std::string line; std::getline(in, line);) {
      // Show lines are reduced to "show" and consecutive ones merged, because the number of status
      // polls depends on timing; other repeated calls are kept.
      if (line.starts_with("show ")) line = "show";
      if (calls.empty() || calls.back() != line || line != "show") calls.push_back(line);
    }
    // Deleting the log means the next call sees only newer systemctl calls.
    fs::remove(Log());
    return calls;
  }

  struct Run {
    int status;
    std::string out, err;
  };
  Run Install(const Args& args) {
    std::ostringstream out, err;
    // runInstall returns the exit status: 0 on success, 1 on a refusal or a failed start, and 2 on
    // a bad option, as the tests below expect.
    int status = runInstall(args, *host_, out, err);
    return {status, out.str(), err.str()};
  }
  Run Uninstall() {
    std::ostringstream out, err;
    int status = runUninstall(*host_, out, err);
    return {status, out.str(), err.str()};
  }
  service::Config Stored() {
    // Reads the settings back from the installed unit. On failure the test is marked failed and a
    // default Config is returned so comparisons still run.
    auto cfg = host_->ReadInstalled();
    EXPECT_TRUE(cfg) << cfg.error().message();
    return cfg.value_or(service::Config{});
  }

  // Scratch directory holding every path in the layout.
  tavrin::testing::TempDir root_;
  tavrin::testing::ScopedEnv env_;
  service::SystemdLayout layout_;
  std::unique_ptr<service::ServiceHost> host_;
};

TEST_F(InstallTest, InstallsStartsAndKeepsSettingsOnReinstall) {
  // SUDO_UID and SUDO_GID name the account that ran sudo, and install grants that account the
  // control socket.
  env_.Set("SUDO_UID", "4321").Set("SUDO_GID", "4322");
  auto first = Install({"--server=a:1", "--authkey=tskey-first", "--state-dir=" + StateDir(), "--hostname=node-1",
                        "--relay=r:443", "--accept-dns=false", "--tls-pin=sha256:aa", "--tls-pin=sha256:bb",
                        "--advertise-routes=10.1.0.0/16, ,", "--accept-routes", "--mtu=1380"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            "tavrin daemon installed.\nSocket: /run/tavrin/tavrin.sock\nControl socket usable by: uid 4321 (and root)\n");
  // Install reloads, enables, stops, then starts without blocking, and polls show until the state
  // settles.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"daemon-reload", "enable tavrin.service", "stop tavrin.service",
                                               "start --no-block tavrin.service", "show"}));

  std::string unit = Slurp(layout_.unitPath);
  // The auth key goes only to the separate key file, which is created with mode 0600.
  EXPECT_EQ(unit.find("tskey-first"), std::string::npos) << "the key must stay out of the unit";
  EXPECT_EQ(service::ReadAuthKeyFrom(layout_.authKeyFile), "tskey-first");
  struct stat st {};
  ASSERT_EQ(::stat(layout_.authKeyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(fs::is_directory(StateDir()));

  service::Config stored = Stored();
  EXPECT_EQ(stored.ServerAddr, "a:1");
  // When no STUN address is given, it is derived from the server host with port 3478.
  EXPECT_EQ(stored.STUNAddr, "a:3478");
  EXPECT_EQ(stored.Hostname, "node-1");
  EXPECT_EQ(stored.TLSPin, "sha256:aa,sha256:bb");
  EXPECT_EQ(stored.AdvertiseRoutes, "10.1.0.0/16");
  EXPECT_EQ(stored.ControlUID, 4321);
  EXPECT_EQ(stored.ControlGID, 4322);
  // With no --binary, the path of the running program is stored.
  EXPECT_EQ(stored.BinaryPath, fs::canonical("/proc/self/exe").string());
  EXPECT_FALSE(stored.AcceptDNS);

  // Another administrator, no options at all: everything stored stays.
  env_.Set("SUDO_UID", std::nullopt);
  // With no options and no SUDO_UID, every stored value, the control uid included, stays as it
  // was.
  auto again = Install({});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(Stored(), stored);
  // Five calls again: reload, enable, stop, start, and the merged show.
  EXPECT_EQ(Calls().size(), 5u);

  // One option changed: only that setting moves, and the new server drops the old STUN address.
  auto moved = Install({"--server=b:2", "--accept-dns=true"});
  ASSERT_EQ(moved.status, 0) << moved.err;
  service::Config want = stored;
  want.ServerAddr = "b:2";
  // STUNAddr was derived rather than given, so it follows the new server.
  want.STUNAddr = "b:3478";
  want.AcceptDNS = true;
  EXPECT_EQ(Stored(), want);
}

// A failed state or an auto-restart substate counts as stopping right after start and reports
// ExecMainStatus. A service still activating past the 600ms timeout is reported as such. Each case
// exits 1 with nothing on stdout.
TEST_F(InstallTest, ServiceThatDoesNotComeUp) {
  struct Case {
    std::string active, sub;
    int status;
    std::string error;
  } cases[] = {
      {"failed", "failed", 1,
       "Error: the service stopped right after starting (exit code 1); see journalctl -u tavrin.service\n"},
      {"activating", "auto-restart", 2,
       "Error: the service stopped right after starting (exit code 2); see journalctl -u tavrin.service\n"},
      {"activating", "start", 0, "Error: the service is still activating after 600ms\n"},
  };
  for (const auto& c : cases) {
    SetState(c.active, c.sub, c.status);
    auto r = Install({"--server=a:1", "--authkey=k", "--state-dir=" + StateDir()});
    EXPECT_EQ(r.status, 1) << c.active;
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

// Every refusal happens before any file is written or systemctl is run, as the checks at the end
// show. A bad option exits 2; the other refusals exit 1.
TEST_F(InstallTest, RefusalsBeforeAnythingIsWritten) {
  auto keyless = Install({"--server=a:1", "--state-dir=" + StateDir()});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_EQ(keyless.err, "Error: --authkey or TAVRIN_AUTH_KEY is required\n");

  auto nobody = Install({"--authkey=k", "--control-user=no-such-user-tavrin", "--state-dir=" + StateDir()});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, "Error: unknown user \"no-such-user-tavrin\"\n");

  auto badRoute = Install({"--authkey=k", "--advertise-routes=10.1.0.1/16", "--state-dir=" + StateDir()});
  EXPECT_EQ(badRoute.status, 1);
  EXPECT_TRUE(badRoute.err.starts_with("Error: advertise-routes: ")) << badRoute.err;

  auto badFlag = Install({"--no-such-flag"});
  EXPECT_EQ(badFlag.status, 2);

  EXPECT_FALSE(fs::exists(layout_.unitPath));
  EXPECT_FALSE(fs::exists(layout_.authKeyFile));
  // Calls returns an empty list when no log was ever written.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(InstallTest, ControlUserByName) {
  // Spaces around the user name are trimmed before lookup.
  auto r = Install({"--authkey=k", "--control-user= root ", "--state-dir=" + StateDir()});
  ASSERT_EQ(r.status, 0) << r.err;
  // root needs no grant of its own.
  EXPECT_TRUE(r.out.ends_with("Control socket usable by root only: pass --control-user <name> to let the "
                              "technician's account in.\n"))
      << r.out;
}

// A unit whose command does not run tavrin up cannot supply the missing settings, so an install
// given only --authkey is refused.
TEST_F(InstallTest, UnreadableStoredDefinition) {
  fs::create_directories(fs::path(layout_.unitPath).parent_path());
  std::ofstream(layout_.unitPath) << "[Service]\nExecStart=/usr/bin/something-else --flag\n";
  auto r = Install({"--authkey=k"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: cannot reuse the installed service settings (service command does not invoke tavrin up)\n"
            "The stored definition is unreadable; run `tavrin uninstall` and install again with full flags.\n");
}

// Uninstall stops, disables and reloads, removes the unit and the key file, and leaves the state
// directory in place.
TEST_F(InstallTest, UninstallRemovesTheKeyAndKeepsState) {
  ASSERT_EQ(Install({"--server=a:1", "--authkey=k", "--state-dir=" + StateDir()}).status, 0);
  // Discards the calls made by the install.
  Calls();
  auto r = Uninstall();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "tavrin daemon uninstalled.\n");
  EXPECT_EQ(Calls(), (std::vector<std::string>{"stop tavrin.service", "disable tavrin.service", "daemon-reload"}));
  EXPECT_FALSE(fs::exists(layout_.unitPath));
  EXPECT_FALSE(fs::exists(layout_.authKeyFile));
  EXPECT_TRUE(fs::is_directory(StateDir()));

  // Nothing installed: still fine, and systemd is left alone; a key an older uninstall kept
  // goes now.
  ASSERT_TRUE(service::writeAuthKeyTo(layout_.authKeyFile, "tskey-left-behind"));
  EXPECT_EQ(Uninstall().out, "tavrin daemon uninstalled.\n");
  EXPECT_TRUE(Calls().empty());
  EXPECT_FALSE(fs::exists(layout_.authKeyFile));
}

// The service's /tmp and /var/tmp are private to it, so a program there is refused before
// anything is written; what counts is where a link leads.
TEST_F(InstallTest, ProgramTheServiceCannotSee) {
  // The process id keeps this scratch name apart from concurrent runs.
  const fs::path scratch = fs::path("/tmp") / ("tavrin-install-bin-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  const std::string self = fs::canonical("/proc/self/exe").string();
  // The accepted row links to the test binary, so that binary must sit outside the temporary
  // trees.
  ASSERT_FALSE(self.starts_with("/tmp/") || self.starts_with("/var/tmp/")) << "the test needs its build elsewhere";
  // A file named tavrin under /tmp, holding a single newline.
  std::ofstream(scratch / "tavrin").put('\n');
  fs::create_symlink(self, scratch / "to-build");
  // A link outside the temporary folders that leads into one, next to the test's build.
  const fs::path outside = fs::current_path() / ("tavrin-install-link-" + std::to_string(::getpid()));
  fs::remove(outside);
  fs::create_symlink(scratch / "tavrin", outside);
  struct Case {
    std::string binary;
    std::string hiddenUnder;  // empty: accepted
  } cases[] = {
      {(scratch / "tavrin").string(), "/tmp"},
      {"/var/tmp/tavrin-not-there/tavrin", "/var/tmp"},
      {"/usr/local/bin/../../../tmp/tavrin", "/tmp"},
      {outside.string(), "/tmp"},
      {(scratch / "to-build").string(), ""},
  };
  // Each path is resolved through .. and links before the check, so
  // "/usr/local/bin/../../../tmp/tavrin" lands in /tmp. The error shows weakly_canonical of the
  // input. A path that does not exist under /var/tmp is refused too, and an accepted path is
  // stored as given, unresolved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binary);
    auto r = Install({"--server=a:1", "--authkey=k", "--state-dir=" + StateDir(), "--binary=" + c.binary});
    if (c.hiddenUnder.empty()) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Stored().BinaryPath, c.binary);
      continue;
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: binary " + fs::weakly_canonical(c.binary).string() + " is under " + c.hiddenUnder +
                         ", which the service cannot see (its unit has PrivateTmp=yes); install the program "
                         "elsewhere, for example /usr/local/bin, and pass --binary\n");
    EXPECT_FALSE(fs::exists(layout_.unitPath));
    EXPECT_FALSE(fs::exists(layout_.authKeyFile));
  }
  fs::remove(outside);
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace tavrin::cli
