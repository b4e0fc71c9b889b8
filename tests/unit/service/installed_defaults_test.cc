/*
 * Tests how the options given to a command merge with a configuration stored by an earlier
 * install. applyInstalledDefaults takes the set of given option names, the command's Config and
 * the stored Config, and returns the command's Config with stored values filled in. Text and
 * number fields take the stored value unless the option was given or the stored value is empty or
 * zero. Switches take any stored value, and a few fields follow rules of their own.
 */
#include "service/installed_defaults.h"

#include <gtest/gtest.h>

namespace tavrin::service {
namespace {

// Fields whose stored value fills in for an option that was not given, unless it is empty/0.
TEST(ApplyInstalledDefaults, StoredValueUnlessGivenOrEmpty) {
  // Pairs an option name, as it appears in the given set, with a pointer to the Config member it
  // controls, so one loop covers every text field.
  struct TextRow {
    const char* option;
    std::string Config::* field;
  } texts[] = {
      {"server", &Config::ServerAddr},
      {"hostname", &Config::Hostname},
      {"interface", &Config::InterfaceName},
      {"relay", &Config::RelayAddr},
      {"dns-domain", &Config::DNSDomain},
      {"tls-pin", &Config::TLSPin},
      {"tls-ca", &Config::TLSCA},
      {"tls-server-name", &Config::TLSServerName},
      {"state-dir", &Config::StateDir},
      {"socket", &Config::SocketPath},
      {"advertise-routes", &Config::AdvertiseRoutes},
  };
  // Each row checks three cases in turn. With nothing given, "stored" wins. With the option given,
  // "from-options" stays. With the stored value emptied, the command's value stays even though the
  // option was not given.
  for (const auto& row : texts) {
    Config cmd, installed;
    cmd.*row.field = "from-options";
    installed.*row.field = "stored";
    EXPECT_EQ(applyInstalledDefaults({}, cmd, installed).*row.field, "stored") << row.option;
    EXPECT_EQ(applyInstalledDefaults({row.option}, cmd, installed).*row.field, "from-options") << row.option;
    installed.*row.field = "";
    EXPECT_EQ(applyInstalledDefaults({}, cmd, installed).*row.field, "from-options") << row.option;
  }

  struct NumberRow {
    const char* option;
    int64_t Config::* field;
  } numbers[] = {{"port", &Config::ListenPort}, {"mtu", &Config::MTU}};
  for (const auto& row : numbers) {
    Config cmd, installed;
    // The two values only need to differ so the test can tell which side won; a stored 0 counts as
    // unset, just as an empty text does.
    cmd.*row.field = 41641;
    installed.*row.field = 1500;
    EXPECT_EQ(applyInstalledDefaults({}, cmd, installed).*row.field, 1500) << row.option;
    EXPECT_EQ(applyInstalledDefaults({row.option}, cmd, installed).*row.field, 41641) << row.option;
    installed.*row.field = 0;
    EXPECT_EQ(applyInstalledDefaults({}, cmd, installed).*row.field, 41641) << row.option;
  }
}

// Switches take the stored value whatever it is, unless given.
TEST(ApplyInstalledDefaults, SwitchesTakeTheStoredValue) {
  struct Row {
    const char* option;
    bool Config::* field;
  } rows[] = {
      {"accept-dns", &Config::AcceptDNS},
      {"tls-system", &Config::TLSSystem},
      {"accept-routes", &Config::AcceptRoutes},
      {"snat-subnet-routes", &Config::NoSNATSubnetRoutes},
  };
  // Both stored values are tried, with the command holding the opposite, so a stored false is
  // shown to override a command's true; a bool has no "empty" case.
  for (const auto& row : rows) {
    for (bool stored : {false, true}) {
      Config cmd, installed;
      cmd.*row.field = !stored;
      installed.*row.field = stored;
      EXPECT_EQ(applyInstalledDefaults({}, cmd, installed).*row.field, stored) << row.option;
      EXPECT_EQ(applyInstalledDefaults({row.option}, cmd, installed).*row.field, !stored) << row.option;
    }
  }
}

// Each case builds both Configs with small functions and gives its expectation as edits to a copy
// of the command's Config, so an empty want means the command's Config comes back unchanged. The
// auth key is special: a stored key fills an empty command key even when authkey was given, but a
// key the command found wins.
TEST(ApplyInstalledDefaults, SpecialRows) {
  struct Case {
    const char* name;
    std::set<std::string> given;
    void (*cmd)(Config&);
    void (*installed)(Config&);
    void (*want)(Config&);  // applied to the command's Config
  } cases[] = {
      {"stored key when none was found", {"authkey"}, [](Config&) {}, [](Config& c) { c.AuthKey = "stored"; },
       [](Config& c) { c.AuthKey = "stored"; }},
      {"a found key wins", {}, [](Config& c) { c.AuthKey = "new"; }, [](Config& c) { c.AuthKey = "stored"; },
       [](Config&) {}},
      {"stored update-url, even empty",
       {},
       [](Config& c) {
         // UpdateURLSet marks that the stored configuration recorded an update URL at all. With it
         // set, even an empty stored URL replaces the command's default; without it, the stored
         // URL is ignored.
         c.UpdateURL = "https://default/api/v1/version";
         c.UpdateURLSet = true;
       },
       [](Config& c) { c.UpdateURLSet = true; }, [](Config& c) { c.UpdateURL = ""; }},
      {"update-url never stored keeps the option",
       {},
       [](Config& c) {
         c.UpdateURL = "https://default/api/v1/version";
         c.UpdateURLSet = true;
       },
       [](Config& c) { c.UpdateURL = "https://ignored/"; }, [](Config&) {}},
      {"given update-url wins",
       {"update-url"},
       [](Config& c) {
         // A given update-url wins even when its value is empty and the stored one is not.
         c.UpdateURL = "";
         c.UpdateURLSet = true;
       },
       [](Config& c) {
         c.UpdateURL = "https://stored/";
         c.UpdateURLSet = true;
       },
       [](Config&) {}},
      {"stored stun",
       {},
       [](Config&) {},
       [](Config& c) { c.STUNAddr = "s:3478"; },
       [](Config& c) { c.STUNAddr = "s:3478"; }},
      {"a new server drops the stored stun",
       {"server"},
       [](Config& c) {
         // A stored STUN address is dropped when a different server is given. It is kept when the
         // given server equals the stored "old:1", and it is overridden only when stun itself is
         // given.
         c.ServerAddr = "new:1";
         c.STUNAddr = "";
       },
       [](Config& c) {
         c.ServerAddr = "old:1";
         c.STUNAddr = "old:3478";
       },
       [](Config&) {}},
      {"the same server given keeps the stored stun",
       {"server"},
       [](Config& c) { c.ServerAddr = "old:1"; },
       [](Config& c) {
         c.ServerAddr = "old:1";
         c.STUNAddr = "old:3478";
       },
       [](Config& c) { c.STUNAddr = "old:3478"; }},
      {"given stun wins", {"server", "stun"}, [](Config& c) { c.STUNAddr = "mine:1"; },
       [](Config& c) { c.STUNAddr = "old:3478"; }, [](Config&) {}},
      {"stored control uid with its gid and sid",
       {},
       [](Config&) {},
       [](Config& c) {
         // A stored control account comes over as a group: UID, GID and SID together. A stored SID
         // without a UID still brings its GID.
         c.ControlUID = 1000;
         c.ControlGID = 100;
         c.ControlSID = "S-1-5-21-1-2-3";
       },
       [](Config& c) {
         c.ControlUID = 1000;
         c.ControlGID = 100;
         c.ControlSID = "S-1-5-21-1-2-3";
       }},
      {"stored control sid alone",
       {},
       [](Config&) {},
       [](Config& c) {
         c.ControlGID = 7;
         c.ControlSID = "S-1-5-21-1-2-3";
       },
       [](Config& c) {
         c.ControlGID = 7;
         c.ControlSID = "S-1-5-21-1-2-3";
       }},
      {"a detected account wins", {}, [](Config& c) { c.ControlSID = "S-1-5-21-4-5-6"; },
       [](Config& c) {
         // Any account the command detected, here only a SID, beats the stored one. A given
         // control-user option wins even when it resolved to nothing.
         c.ControlUID = 1000;
         c.ControlSID = "S-1-5-21-1-2-3";
       },
       [](Config&) {}},
      {"a given control user wins even when none resolved", {"control-user"}, [](Config&) {},
       [](Config& c) { c.ControlUID = 1000; }, [](Config&) {}},
      {"the binary path is never taken", {}, [](Config& c) { c.BinaryPath = "/new/tavrin"; },
       [](Config& c) { c.BinaryPath = "/old/tavrin"; }, [](Config&) {}},
  };
  for (const auto& c : cases) {
    Config cmd, installed;
    c.cmd(cmd);
    c.installed(installed);
    // want starts as a copy of cmd, so every field a case does not edit must come back exactly as
    // the command had it; the last case shows the binary path always comes from the command.
    Config want = cmd;
    c.want(want);
    EXPECT_EQ(applyInstalledDefaults(c.given, cmd, installed), want) << c.name;
  }
}

}  // namespace
}  // namespace tavrin::service
