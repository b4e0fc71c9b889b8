/*
 * Tests the service Config. Args builds the client command line in a fixed order, adding an option
 * only when it differs from its default and never writing the key or control fields. WithDefaults
 * fills the state and socket paths per system and trims the update URL. validateConfig reports the
 * first problem found. Every case starts from Minimal.
 */
#include "service/config.h"

#include <gtest/gtest.h>

#include "unit/client/temp_env.h"

namespace tavrin::service {
namespace {

// The three fields that always lead the arguments: the binary, then "up", then --server.
Config Minimal() {
  Config c;
  c.BinaryPath = R"(C:\Program Files\tavrin\tavrin.exe)";
  c.ServerAddr = "ctl.example:50051";
  c.AuthKey = "tskey-1";
  return c;
}

TEST(ConfigArgs, WordsInFixedOrder) {
  struct Case {
    const char* name;
    void (*edit)(Config&);
    std::vector<std::string> tail;  // the words after program, up and --server
  } cases[] = {
      {"defaults write nothing more", [](Config&) {}, {}},
      {"secrets and environment never appear",
       [](Config& c) {
         c.StateDir = "/s";
         c.SocketPath = "/p";
         c.ControlUID = 5;
         c.ControlGID = 6;
         c.ControlSID = "S-1-5-21-1-2-3";
       },
       {}},
      {"switches that differ from the default",
       [](Config& c) {
         c.AcceptDNS = false;
         c.NoSNATSubnetRoutes = true;
         c.TLSSystem = true;
         c.AcceptRoutes = true;
       },
       {"--accept-dns=false", "--tls-system", "--accept-routes", "--snat-subnet-routes=false"}},
      {"update-url written empty when set", [](Config& c) { c.UpdateURLSet = true; }, {"--update-url="}},
      {"update-url written when not empty", [](Config& c) { c.UpdateURL = "https://u/api/v1/version"; },
       {"--update-url=https://u/api/v1/version"}},
      {"every option",
       [](Config& c) {
         c.Hostname = "h";
         c.InterfaceName = "tv0";
         c.ListenPort = 41642;
         c.MTU = 1380;
         c.STUNAddr = "s:3478";
         c.RelayAddr = "r:443";
         c.DNSDomain = "corp.mesh";
         c.UpdateURLSet = true;
         c.UpdateURL = "https://u/api/v1/version";
         c.TLSPin = "sha256:a,sha256:b";
         c.TLSCA = "C:\\ca dir\\ca.pem";
         c.TLSServerName = "ctl";
         c.AdvertiseRoutes = "10.1.0.0/16,10.2.0.0/16";
       },
       {"--hostname=h", "--interface=tv0", "--port=41642", "--mtu=1380", "--stun=s:3478", "--relay=r:443",
        "--dns-domain=corp.mesh", "--update-url=https://u/api/v1/version", "--tls-pin=sha256:a,sha256:b",
        "--tls-ca=C:\\ca dir\\ca.pem", "--tls-server-name=ctl", "--advertise-routes=10.1.0.0/16,10.2.0.0/16"}},
  };
  for (const auto& c : cases) {
    Config cfg = Minimal();
    c.edit(cfg);
    std::vector<std::string> want{cfg.BinaryPath, "up", "--server=ctl.example:50051"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // The whole vector is compared, so both order and absence are checked.
    EXPECT_EQ(cfg.Args(), want) << c.name;
  }
}

TEST(ConfigWithDefaults, PerSystem) {
  testing::ScopedEnv env;
  // The trailing backslash in ProgramData still yields D:\Data\tavrin with one separator;
  // ScopedEnv puts the variable back afterwards.
  env.Set("ProgramData", "D:\\Data\\");
  struct Case {
    std::string system, state, socket;
  } cases[] = {
      {"windows", R"(D:\Data\tavrin)", R"(\\.\pipe\ProtectedPrefix\Administrators\tavrin\control)"},
      {"linux", "/var/lib/tavrin", "/run/tavrin/tavrin.sock"},
      {"darwin", "/Library/Application Support/tavrin", "/var/run/tavrin/tavrin.sock"},
      {"plan9", "", ""},
  };
  for (const auto& c : cases) {
    Config in;
    // The URL is trimmed for every system, plan9 included, even when no paths are known.
    in.UpdateURL = "  https://u/v \n";
    Config out = in.WithDefaults(c.system);
    EXPECT_EQ(out.StateDir, c.state) << c.system;
    EXPECT_EQ(out.SocketPath, c.socket) << c.system;
    EXPECT_EQ(out.UpdateURL, "https://u/v");
  }
  // Paths that are already set are kept.
  Config set;
  set.StateDir = "/mine";
  set.SocketPath = "/mine.sock";
  EXPECT_EQ(set.WithDefaults("linux").StateDir, "/mine");
  EXPECT_EQ(set.WithDefaults("linux").SocketPath, "/mine.sock");
}

TEST(ValidateConfig, FirstFailureWins) {
  struct Case {
    void (*edit)(Config&);
    std::string error;  // empty: accepted
  } cases[] = {
      {[](Config&) {}, ""},
      {[](Config& c) { c = Config(); }, "binary path is required"},
      {[](Config& c) {
         c.ServerAddr.clear();
         c.AuthKey.clear();
       },
       "server address is required"},
      {[](Config& c) { c.AuthKey.clear(); }, "auth key is required"},
      {[](Config& c) { c.StateDir.clear(); }, "state dir is required"},
      {[](Config& c) { c.SocketPath.clear(); }, "socket path is required"},
      {[](Config& c) { c.MTU = 8920; }, "mtu must be between 1280 and 1984"},
      {[](Config& c) { c.MTU = 1280; }, ""},
      {[](Config& c) { c.UpdateURL = "http://plain/api/v1/version"; },
       "update URL must be an absolute HTTPS URL without user info"},
      {[](Config& c) { c.AdvertiseRoutes = "10.1.0.0/16, ,"; }, ""},
      {[](Config& c) { c.AdvertiseRoutes = "10.1.0.1/16"; }, "advertise-routes: "},
  };
  for (const auto& c : cases) {
    // WithDefaults("linux") fills the state and socket paths, so only each case's own edit can
    // fail validation.
    Config cfg = Minimal().WithDefaults("linux");
    c.edit(cfg);
    auto ok = validateConfig(cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok) << c.error;
      // Only the start of the message is pinned, so detail after the prefix may vary.
      EXPECT_TRUE(ok.error().message().starts_with(c.error)) << ok.error().message();
    }
  }
}

}  // namespace
}  // namespace tavrin::service
