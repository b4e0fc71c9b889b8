/*
 * Checks how the `up` command turns its arguments into a daemon configuration: the STUN address
 * derived from the server, the defaults of an empty command line, the field each option fills, the
 * output of parse errors and help, and the route options shared with other flag sets. Parse sets
 * the auth key in the environment around each call, so the key option's default comes from there
 * and is removed again afterwards.
 */
#include "cli/up.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

namespace tavrin::cli {
namespace {

// Only the port of the server address is replaced by 3478. A bare IPv6 host gets brackets added,
// and an address with no host gives the empty string rather than one holding only a port.
TEST(DefaultSTUNAddr, ServerHostOnPort3478) {
  struct Case {
    std::string server, want;
  } cases[] = {
      {"example:50051", "example:3478"},
      {"10.0.0.1:50051", "10.0.0.1:3478"},
      {"[fd00::1]:50051", "[fd00::1]:3478"},
      {"fd00::1", "[fd00::1]:3478"},  // no port: the whole text is the host
      {"example", "example:3478"},
      {":50051", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultSTUNAddr(c.server), c.want) << c.server;
}

// Parses with TAVRIN_AUTH_KEY set, so no stored key file matters.
client::DaemonConfig Parse(const std::vector<std::string>& args, std::string* out_text = nullptr) {
  // The spaces and newline around the key let Defaults check that the key is trimmed, since it
  // expects "env-key".
  setenv("TAVRIN_AUTH_KEY", " env-key \n", 1);
  std::ostringstream out;
  auto cfg = parseUpOptions(args, out);
  // Unset right after parsing so no later test sees this key.
  unsetenv("TAVRIN_AUTH_KEY");
  if (out_text) *out_text = out.str();
  EXPECT_TRUE(cfg) << out.str();
  // On a failed parse the expectation above reports the output, and an empty config comes back so
  // the caller's checks still run.
  return cfg.value_or(client::DaemonConfig{});
}

TEST(UpOptions, Defaults) {
  client::DaemonConfig cfg = Parse({});
  EXPECT_EQ(cfg.ServerAddr, "localhost:50051");
  EXPECT_EQ(cfg.AuthKey, "env-key");
  EXPECT_EQ(cfg.Hostname, "");
  EXPECT_EQ(cfg.InterfaceName, "tavrin0");
  EXPECT_EQ(cfg.ListenPort, 41641);
  EXPECT_EQ(cfg.MTU, 1420);
  EXPECT_EQ(cfg.STUNAddr, "");
  EXPECT_EQ(cfg.RelayAddr, "");
  EXPECT_TRUE(cfg.AcceptDNS);
  EXPECT_EQ(cfg.DNSDomain, "mesh.internal");
  // Only the scheme and path of the default URL are pinned, not its host.
  EXPECT_TRUE(cfg.UpdateURL.starts_with("https://") && cfg.UpdateURL.ends_with("/api/v1/version")) << cfg.UpdateURL;
  EXPECT_EQ(cfg.Trust, tlsid::ClientTrust{});
  EXPECT_TRUE(cfg.AdvertiseRoutes.empty());
  EXPECT_FALSE(cfg.AcceptRoutes);
  EXPECT_FALSE(cfg.NoSNAT);
  EXPECT_EQ(cfg.Version, TAVRIN_VERSION);
  EXPECT_EQ(cfg.SocketPath, "");  // resolved later, not an option
}

// The list also covers parsing rules. Single and double dashes both work, and "--update-url"
// followed by "" clears the default. Pins from repeated --tls-pin are split at commas, trimmed and
// de-duplicated, so "a, b" and "b,c" give a, b, c. Empty route entries are dropped. Parsing stops
// at the first non-option "extra", so the trailing "--server ignored" never replaces ctl:1.
TEST(UpOptions, EveryOptionReachesItsField) {
  client::DaemonConfig cfg = Parse({"--server=ctl:1", "-authkey", "k", "--hostname", "h", "--interface", "wg9",
                                    "--port=7", "-mtu", "1300", "--stun", "s:1", "--relay", "r:1",
                                    "--accept-dns=false", "--dns-domain", "corp", "--update-url", "",
                                    "--tls-pin", "a, b", "--tls-pin=b,c", "--tls-ca", "/ca.pem", "--tls-system",
                                    "--tls-server-name", "ctl.example", "--advertise-routes",
                                    "10.1.0.0/16, ,", "--accept-routes", "--snat-subnet-routes=false", "extra",
                                    "--server", "ignored"});
  EXPECT_EQ(cfg.ServerAddr, "ctl:1");
  EXPECT_EQ(cfg.AuthKey, "k");
  EXPECT_EQ(cfg.Hostname, "h");
  EXPECT_EQ(cfg.InterfaceName, "wg9");
  EXPECT_EQ(cfg.ListenPort, 7);
  EXPECT_EQ(cfg.MTU, 1300);
  EXPECT_EQ(cfg.STUNAddr, "s:1");
  EXPECT_EQ(cfg.RelayAddr, "r:1");
  EXPECT_FALSE(cfg.AcceptDNS);
  EXPECT_EQ(cfg.DNSDomain, "corp");
  EXPECT_EQ(cfg.UpdateURL, "");
  EXPECT_EQ(cfg.Trust.Pins, (std::vector<std::string>{"a", "b", "c"}));
  // Pins land in the list, and the single-pin field stays empty.
  EXPECT_EQ(cfg.Trust.Pin, "");
  EXPECT_EQ(cfg.Trust.CAFile, "/ca.pem");
  EXPECT_TRUE(cfg.Trust.UseSystem);
  EXPECT_EQ(cfg.Trust.ServerName, "ctl.example");
  EXPECT_EQ(cfg.AdvertiseRoutes, std::vector<std::string>{"10.1.0.0/16"});
  EXPECT_TRUE(cfg.AcceptRoutes);
  // --snat-subnet-routes=false is stored inverted, as NoSNAT true.
  EXPECT_TRUE(cfg.NoSNAT);
}

TEST(UpOptions, ParseErrorsAndHelpReportOnTheOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--mtu", "big"}, "invalid value \"big\" for flag -mtu: "},
      {{"--help"}, "Usage of up:"},
      {{"-h"}, "Usage of up:"},
  };
  // Each failure and each help request prints the error or the usage header first, then the full
  // option listing, and no config comes back in any of the four cases.
  for (const auto& c : cases) {
    setenv("TAVRIN_AUTH_KEY", "secret-key", 1);
    std::ostringstream out;
    auto cfg = parseUpOptions(c.args, out);
    unsetenv("TAVRIN_AUTH_KEY");
    EXPECT_FALSE(cfg) << c.args[0];
    EXPECT_TRUE(out.str().starts_with(c.first_line)) << out.str();
    EXPECT_NE(out.str().find("Usage of up:\n"), std::string::npos);
    EXPECT_NE(out.str().find("snat-subnet-routes"), std::string::npos);
    // The listing shows defaults, but never the auth key's.
    EXPECT_NE(out.str().find("localhost:50051"), std::string::npos);
    EXPECT_EQ(out.str().find("secret-key"), std::string::npos);
  }
}

// routeFlags registers the options on a caller's flag set and returns pointers that Parse later
// writes through, so the values are read after parsing. "-snat-subnet-routes=0" shows that 0 is
// read as false.
TEST(RouteFlags, DefinesTheThreeRouteOptions) {
  FlagSet fs("service");
  RouteFlagValues v = routeFlags(fs);
  EXPECT_EQ(*v.advertiseRoutes, "");
  EXPECT_FALSE(*v.acceptRoutes);
  EXPECT_TRUE(*v.snatSubnetRoutes);
  ASSERT_TRUE(fs.Parse({"-advertise-routes", "10.0.0.0/8,192.168.1.0/24", "--accept-routes", "-snat-subnet-routes=0"}));
  EXPECT_EQ(*v.advertiseRoutes, "10.0.0.0/8,192.168.1.0/24");
  EXPECT_TRUE(*v.acceptRoutes);
  EXPECT_FALSE(*v.snatSubnetRoutes);
}

}  // namespace
}  // namespace tavrin::cli
