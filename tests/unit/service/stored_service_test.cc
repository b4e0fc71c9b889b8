/*
 * Tests how a Windows service definition is written and read back. RenderWindowsService turns a
 * Config into a command line and environment entries, and ParseWindowsService reverses it.
 * configFromService merges the split command line, the parsed environment and an auth key file.
 * The auth key stays out of both rendered parts and is read back from the key file, which is why
 * the fixture points ProgramData at a scratch folder. serviceEnvironment chooses the
 * control-account variables for each system.
 */
#include "service/stored_service.h"

#include <gtest/gtest.h>

#include "service/auth_key_file.h"
#include "service/windows_command_line.h"
#include "unit/client/temp_env.h"

namespace tavrin::service {
namespace {

// ProgramData pointed at a scratch folder, so the Windows auth key file is the test's own.
class StoredServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.Set("ProgramData", dir_.str() + "/pd"); }
  tavrin::testing::TempDir dir_;
  tavrin::testing::ScopedEnv env_;
};

// A configuration as `install` builds it: update-url always written, pins joined.
Config AsInstalled() {
  Config c;
  c.BinaryPath = R"(C:\Program Files\tavrin\tavrin.exe)";
  c.ServerAddr = "ctl.example:50051";
  c.AuthKey = "tskey-secret";
  c.Hostname = "desk 1";
  c.InterfaceName = "tavrin0";
  c.ListenPort = 41641;
  c.MTU = 1420;
  c.STUNAddr = "ctl.example:3478";
  c.DNSDomain = "mesh.internal";
  c.UpdateURL = "https://releases.example/api/v1/version";
  c.UpdateURLSet = true;
  return c;
}

TEST_F(StoredServiceTest, ParseGivesBackWhatWasRendered) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
  } cases[] = {
      {"as install writes it", [](Config&) {}},
      {"switches off their defaults",
       [](Config& c) {
         c.AcceptDNS = false;
         c.NoSNATSubnetRoutes = true;
         c.AcceptRoutes = true;
         c.TLSSystem = true;
       }},
      {"update checks turned off", [](Config& c) { c.UpdateURL.clear(); }},
      {"hostile texts",
       [](Config& c) {
         // Quotes, trailing backslashes, non-ASCII text and a value shaped like an option must all
         // survive Windows command-line quoting unchanged.
         c.BinaryPath = R"(C:\Odd "dir"\tavrin.exe)";
         c.Hostname = R"(back\slash\)";
         c.TLSCA = R"(C:\certs dir\\)";
         c.TLSServerName = "naïve";
         c.RelayAddr = "--server=evil";
       }},
      {"pins, routes and control account",
       [](Config& c) {
         c.TLSPin = "sha256:aa,sha256:bb";
         c.AdvertiseRoutes = "10.1.0.0/16,192.168.5.0/24";
         c.ControlSID = "S-1-5-21-1-2-3-1001";
         c.StateDir = R"(E:\tavrin state)";
         c.SocketPath = R"(\\.\pipe\tavrin-test)";
       }},
  };
  for (const auto& c : cases) {
    Config cfg = AsInstalled();
    c.edit(cfg);
    auto rendered = RenderWindowsService(cfg);
    ASSERT_TRUE(rendered) << c.name << ": " << rendered.error().message();
    // The secret must appear neither on the command line nor in any environment entry.
    EXPECT_EQ(rendered->commandLine.find("tskey-secret"), std::string::npos) << c.name;
    for (const auto& e : rendered->environment) EXPECT_EQ(e.find("tskey-secret"), std::string::npos) << c.name;

    // The key is written where the parser reads it, so the round trip can restore AuthKey. The
    // result is compared with WithDefaults("windows") because parsing fills in defaults for unset
    // fields.
    ASSERT_TRUE(writeAuthKeyFile("windows", cfg.AuthKey));
    auto parsed = ParseWindowsService(rendered->commandLine, rendered->environment);
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, cfg.WithDefaults("windows")) << c.name << "\n" << rendered->commandLine;
  }
}

TEST_F(StoredServiceTest, MinimalRendering) {
  Config c;
  c.BinaryPath = R"(C:\tavrin\tavrin.exe)";
  c.ServerAddr = "a:1";
  c.AuthKey = "k";
  auto r = RenderWindowsService(c);
  ASSERT_TRUE(r);
  // Only non-default options are rendered, so the minimal config yields just the server flag. Even
  // here the environment carries the state dir under ProgramData and the default pipe.
  EXPECT_EQ(r->commandLine, R"(C:\tavrin\tavrin.exe up --server=a:1)");
  EXPECT_EQ(r->environment,
            (std::vector<std::string>{"TAVRIN_STATE_DIR=" + dir_.str() + R"(/pd\tavrin)",
                                      R"(TAVRIN_SOCKET_PATH=\\.\pipe\ProtectedPrefix\Administrators\tavrin\control)"}));
  c.AuthKey.clear();
  EXPECT_EQ(RenderWindowsService(c).error().message(), "auth key is required");
}

TEST_F(StoredServiceTest, RefusesWhatIsNotOurService) {
  std::vector<std::string> env{"TAVRIN_STATE_DIR=C:\\s", "TAVRIN_SOCKET_PATH=p"};
  struct Case {
    std::string line;
    std::vector<std::string> env;
    std::string error;
  } cases[] = {
      {"tavrin.exe down --server=a:1", env, "service command does not invoke tavrin up"},
      {"tavrin.exe", env, "service command does not invoke tavrin up"},
      {"tavrin.exe up --unknown=1", env, "parse service args: flag provided but not defined: -unknown"},
      {"tavrin.exe up --port=x", env, "parse service args: "},
      {"tavrin.exe up", {"NOEQUALS"}, "parse service environment: malformed entry"},
      {"tavrin.exe up", {"=value"}, "parse service environment: malformed entry"},
  };
  // Errors are matched by prefix, so the bad-port case checks only which step failed, not the flag
  // parser's wording.
  for (const auto& c : cases) {
    auto r = ParseWindowsService(c.line, c.env);
    ASSERT_FALSE(r) << c.line;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
  }
}

TEST_F(StoredServiceTest, EnvironmentNamesAndKeySources) {
  // Per these cases, current names beat older ones, and an empty current value falls back to the
  // older one. The key comes from the environment first, then the key file, then --authkey. A
  // repeated entry keeps the last value, split at the first '='. A SID is trimmed, and control
  // values that are not a valid SID or a positive decimal read as none.
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::string keyFile;  // empty: no file
    std::string line;
    std::string state, socket, key, sid;
    int64_t uid;
  } cases[] = {
      {"older names still read",
       {"ZOLEN_STATE_DIR=C:\\old", "ZOLEN_SOCKET_PATH=\\\\.\\pipe\\old", "ZOLEN_AUTH_KEY=oldkey"},
       "filekey", "t.exe up --server=a:1 --authkey=argkey", "C:\\old", "\\\\.\\pipe\\old", "oldkey", "", 0},
      {"current names win over older ones",
       {"TAVRIN_STATE_DIR=C:\\new", "ZOLEN_STATE_DIR=C:\\old", "TAVRIN_AUTH_KEY=envkey", "ZOLEN_AUTH_KEY=oldkey"},
       "filekey", "t.exe up", "C:\\new", "", "envkey", "", 0},
      {"an empty current name falls back", {"TAVRIN_STATE_DIR=", "ZOLEN_STATE_DIR=C:\\old"}, "", "t.exe up",
       "C:\\old", "", "", "", 0},
      {"the key file before the command line", {}, "filekey", "t.exe up --authkey=argkey", "", "", "filekey", "", 0},
      {"the command line last", {}, "", "t.exe up --authkey=argkey", "", "", "argkey", "", 0},
      {"later entries replace earlier ones", {"TAVRIN_STATE_DIR=C:\\a", "TAVRIN_STATE_DIR=C:\\b=c"}, "", "t.exe up",
       "C:\\b=c", "", "", "", 0},
      {"unusable control values read as none",
       {"TAVRIN_CONTROL_SID=S-1-5-x", "TAVRIN_CONTROL_UID=-5", "TAVRIN_CONTROL_GID=abc"}, "", "t.exe up", "", "", "",
       "", 0},
      {"usable control values", {"TAVRIN_CONTROL_SID= S-1-5-21-9-9-9-1001 ", "TAVRIN_CONTROL_UID=1000"}, "",
       "t.exe up", "", "", "", "S-1-5-21-9-9-9-1001", 1000},
  };
  for (const auto& c : cases) {
    // Removing the file first keeps a key written by an earlier case out of a case that expects
    // none.
    std::string keyPath = dir_.str() + "/client.env";
    std::filesystem::remove(keyPath);
    if (!c.keyFile.empty()) {
      ASSERT_TRUE(writeAuthKeyTo(keyPath, c.keyFile));
    }
    auto env = parseServiceEnvironment(c.env);
    ASSERT_TRUE(env) << c.name;
    auto cfg = configFromService(splitWindowsCommandLine(c.line), *env, keyPath);
    ASSERT_TRUE(cfg) << c.name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->StateDir, c.state) << c.name;
    EXPECT_EQ(cfg->SocketPath, c.socket) << c.name;
    EXPECT_EQ(cfg->AuthKey, c.key) << c.name;
    EXPECT_EQ(cfg->ControlSID, c.sid) << c.name;
    EXPECT_EQ(cfg->ControlUID, c.uid) << c.name;
  }
}

TEST_F(StoredServiceTest, MissingEnvironmentLeavesDirectoriesEmpty) {
  // With no environment the directories stay empty rather than defaulting. Switches keep their
  // defaults, and UpdateURLSet stays false since no update URL was recorded.
  auto cfg = ParseWindowsService("t.exe up --server=a:1", {});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->StateDir, "");
  EXPECT_EQ(cfg->SocketPath, "");
  EXPECT_EQ(cfg->ServerAddr, "a:1");
  EXPECT_TRUE(cfg->AcceptDNS);
  EXPECT_FALSE(cfg->UpdateURLSet);
}

// Windows names the control account only by SID, Linux only by UID and GID. Once the UID is 0 and
// the SID empty, no control variable is written, not even the GID that is still set.
TEST(ServiceEnvironment, ControlAccountAsTheSystemNamesIt) {
  Config c;
  c.StateDir = "S";
  c.SocketPath = "P";
  c.ControlUID = 1000;
  c.ControlGID = 1001;
  c.ControlSID = "S-1-5-21-1-2-3";
  EXPECT_EQ(serviceEnvironment(c, "windows"),
            (std::vector<std::string>{"TAVRIN_STATE_DIR=S", "TAVRIN_SOCKET_PATH=P", "TAVRIN_CONTROL_SID=S-1-5-21-1-2-3"}));
  EXPECT_EQ(serviceEnvironment(c, "linux"),
            (std::vector<std::string>{"TAVRIN_STATE_DIR=S", "TAVRIN_SOCKET_PATH=P", "TAVRIN_CONTROL_UID=1000",
                                      "TAVRIN_CONTROL_GID=1001"}));
  c.ControlUID = 0;
  c.ControlSID.clear();
  for (const char* system : {"windows", "linux"}) {
    EXPECT_EQ(serviceEnvironment(c, system), (std::vector<std::string>{"TAVRIN_STATE_DIR=S", "TAVRIN_SOCKET_PATH=P"}));
  }
}

}  // namespace
}  // namespace tavrin::service
