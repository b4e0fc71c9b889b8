/*
 * Tests the systemd unit writer and reader. systemdQuote and splitSystemdWords quote and split
 * words the way systemd reads ExecStart and Environment lines, with inExec choosing between the
 * two. RenderSystemdUnit builds a whole unit from a Config, and ParseSystemdUnit reads one back
 * with the auth key taken from a separate key file. The last test has systemd-analyze check a
 * rendered unit.
 */
#include "service/systemd_unit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "service/auth_key_file.h"
#include "unit/client/temp_env.h"

namespace tavrin::service {
namespace {

Config Installed() {
  Config c;
  c.BinaryPath = "/usr/bin/tavrin";
  c.ServerAddr = "ctl.example:50051";
  c.AuthKey = "tskey-unit-secret";
  c.Hostname = "host-1";
  c.InterfaceName = "tavrin0";
  c.ListenPort = 41641;
  c.MTU = 1420;
  c.STUNAddr = "ctl.example:3478";
  c.DNSDomain = "mesh.internal";
  c.UpdateURL = "https://releases.example/api/v1/version";
  c.UpdateURLSet = true;
  return c;
}

// Every word is quoted, joined with spaces and split again in both contexts. The list covers empty
// words, whitespace, quotes, backslashes, % and $ forms, control bytes and non-ASCII text, and
// each must come back byte for byte.
TEST(SystemdWords, QuoteAndSplitRoundTrip) {
  const std::vector<std::string> words = {
      "", "plain", "two words", "tab\there", "quote\"inside", "single'quote", "back\\slash\\", "100%",
      "%n", "$HOME", "$$", "${X}", "line\nbreak", "\x01\x7f", "naïve 名", ";", "\\;", "--x=a b",
  };
  for (bool inExec : {true, false}) {
    std::string line;
    for (const auto& w : words) line += systemdQuote(w, inExec) + " ";
    auto back = splitSystemdWords(line, inExec);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, words) << line;
  }
  // In ExecStart, % doubles to %% and $ to $$; outside it only % is doubled.
  EXPECT_EQ(systemdQuote("a%b$c\"d\\", true), R"("a%%b$$c\"d\\")");
  EXPECT_EQ(systemdQuote("a%b$c", false), R"("a%%b$c")");
}

// What a person may have written by hand, and what systemd would expand that we cannot.
TEST(SystemdWords, HandWrittenForms) {
  // Unquoted, single-quoted and double-quoted words are accepted, and \s, \t and \xNN escapes are
  // read. $ variables and % specifiers are refused because the reader cannot expand them, and so
  // are unterminated quotes, unknown escapes and a \x with fewer than two hex digits.
  struct Case {
    std::string value;
    bool inExec;
    std::vector<std::string> words;
    std::string error;
  } cases[] = {
      {"/usr/bin/tavrin up --server=a:1", true, {"/usr/bin/tavrin", "up", "--server=a:1"}, ""},
      {"'single quoted' \"double\"", true, {"single quoted", "double"}, ""},
      {R"("a\sb\tc\x41")", false, {"a b\tcA"}, ""},
      {"\"TAVRIN_STATE_DIR=/v\" TAVRIN_SOCKET_PATH=/s", false, {"TAVRIN_STATE_DIR=/v", "TAVRIN_SOCKET_PATH=/s"}, ""},
      {"--server=$SERVER", true, {}, "unsupported variable"},
      {"--hostname=%H", true, {}, "unsupported specifier"},
      {"\"unterminated", true, {}, "unterminated quote"},
      {R"(bad\q)", true, {}, "unsupported escape"},
      {R"(\x4)", false, {}, "bad \\x escape"},
  };
  for (const auto& c : cases) {
    auto r = splitSystemdWords(c.value, c.inExec);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.value << ": " << r.error().message();
      EXPECT_EQ(*r, c.words) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      // Errors are matched by their ending, so any leading context in the message does not matter.
      EXPECT_TRUE(r.error().message().ends_with(c.error)) << r.error().message();
    }
  }
}

TEST(SystemdUnit, ParseGivesBackWhatWasRendered) {
  tavrin::testing::TempDir dir;
  std::string keyFile = dir.str() + "/client.env";
  struct Case {
    const char* name;
    void (*edit)(Config&);
  } cases[] = {
      {"as install writes it", [](Config&) {}},
      {"every option and a control account",
       [](Config& c) {
         c.RelayAddr = "relay.example:443";
         c.AcceptDNS = false;
         c.TLSPin = "sha256:aa,sha256:bb";
         c.TLSCA = "/etc/ssl/my ca.pem";
         c.TLSSystem = true;
         c.TLSServerName = "ctl";
         c.AdvertiseRoutes = "10.1.0.0/16,192.168.5.0/24";
         c.AcceptRoutes = true;
         c.NoSNATSubnetRoutes = true;
         c.StateDir = "/srv/tavrin state";
         c.SocketPath = "/run/tavrin/ctl.sock";
         c.ControlUID = 1000;
         c.ControlGID = 1000;
       }},
      {"texts systemd would expand", [](Config& c) {
         c.Hostname = "100%-$USER";
         c.BinaryPath = "/opt/ta$vrin %i/tavrin";
         c.StateDir = "/var/lib/%n$X";
       }},
      {"update checks off", [](Config& c) { c.UpdateURL.clear(); }},
  };
  for (const auto& c : cases) {
    Config cfg = Installed();
    c.edit(cfg);
    auto unit = RenderSystemdUnit(cfg);
    ASSERT_TRUE(unit) << c.name << ": " << unit.error().message();
    EXPECT_EQ(unit->find("tskey-unit-secret"), std::string::npos) << c.name;
    // The key goes to the file the parser reads, since the unit must not contain it. The result is
    // compared with WithDefaults("linux") because parsing fills in defaults.
    ASSERT_TRUE(writeAuthKeyTo(keyFile, cfg.AuthKey));
    auto back = ParseSystemdUnit(*unit, keyFile);
    ASSERT_TRUE(back) << c.name << ": " << back.error().message() << "\n" << *unit;
    EXPECT_EQ(*back, cfg.WithDefaults("linux")) << c.name << "\n" << *unit;
  }
}

TEST(SystemdUnit, RestartsAndReportsReadiness) {
  auto unit = RenderSystemdUnit(Installed());
  ASSERT_TRUE(unit);
  // Checks for notify readiness, restart on failure every 5 seconds with no start limit, ordering
  // after network-online, a fully quoted ExecStart, and a state dir written even though
  // Installed() sets none.
  for (const char* line : {"\nType=notify\n", "\nRestart=on-failure\n", "\nRestartSec=5\n", "\nStartLimitIntervalSec=0\n",
                           "\nAfter=network-online.target\n", "\nWantedBy=multi-user.target\n",
                           "\nExecStart=\"/usr/bin/tavrin\" \"up\" \"--server=ctl.example:50051\" \"--hostname=host-1\"",
                           "\nEnvironment=\"TAVRIN_STATE_DIR=/var/lib/tavrin\"\n"}) {
    EXPECT_NE(unit->find(line), std::string::npos) << line;
  }
  Config relative = Installed();
  relative.BinaryPath = "tavrin";
  // A relative binary path and a missing auth key are both refused before any unit is produced.
  EXPECT_EQ(RenderSystemdUnit(relative).error().message(), "binary path must be absolute");
  Config keyless = Installed();
  keyless.AuthKey.clear();
  EXPECT_EQ(RenderSystemdUnit(keyless).error().message(), "auth key is required");
}

TEST(SystemdUnit, ReadsTheLastExecStartAndResetEnvironment) {
  // Only the [Service] section counts and the last ExecStart wins. An empty Environment= clears
  // what earlier lines set, so only /kept and /s remain.
  std::string unit =
      "[Unit]\nExecStart=/ignored up\nEnvironment=TAVRIN_STATE_DIR=/unit-section\n"
      "[Service]\n# comment\nExecStart=/old up\nExecStart=/usr/bin/tavrin up --server=a:1\n"
      "Environment=TAVRIN_STATE_DIR=/dropped\nEnvironment=\nEnvironment=TAVRIN_STATE_DIR=/kept TAVRIN_SOCKET_PATH=/s\n";
  auto cfg = ParseSystemdUnit(unit, "/nonexistent/client.env");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->BinaryPath, "/usr/bin/tavrin");
  EXPECT_EQ(cfg->ServerAddr, "a:1");
  EXPECT_EQ(cfg->StateDir, "/kept");
  EXPECT_EQ(cfg->SocketPath, "/s");
  // A missing key file leaves the auth key empty rather than failing the parse.
  EXPECT_EQ(cfg->AuthKey, "");
  // A unit whose ExecStart does not run up is refused.
  EXPECT_FALSE(ParseSystemdUnit("[Service]\nExecStart=/usr/bin/other run\n", "/x"));
}

// systemd's own checker accepts the unit (its program must exist; this test's binary does).
TEST(SystemdUnit, SystemdAnalyzeVerifyAccepts) {
  if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) GTEST_SKIP() << "systemd-analyze missing";
  tavrin::testing::TempDir dir;
  Config cfg = Installed();
  cfg.BinaryPath = std::filesystem::read_symlink("/proc/self/exe").string();
  // Spaces, %, $ and quotes in the hostname test the escaping against systemd's own parser.
  cfg.Hostname = "odd 100% $name \"q\"";
  cfg.StateDir = dir.str() + "/state";
  auto unit = RenderSystemdUnit(cfg);
  ASSERT_TRUE(unit);
  std::string path = dir.str() + "/tavrin.service";
  std::ofstream(path) << *unit;
  std::string out = dir.str() + "/verify.out";
  int rc = std::system(("systemd-analyze verify " + path + " >" + out + " 2>&1").c_str());
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(rc, 0) << text;
  // Any diagnostic naming the unit file fails the test, even when the exit code is zero.
  EXPECT_EQ(text.find("tavrin.service:"), std::string::npos) << text;
}

}  // namespace
}  // namespace tavrin::service
