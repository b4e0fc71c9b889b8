/*
 * Tests WindowsPlatform by giving it fake hooks from Host and comparing the exact argument lists
 * it runs and the error messages it returns. Host's runner records each program with its arguments
 * and, when fail is set, returns a CommandError that carries failOutput. Its resolver knows only
 * tavrin0, as interface index 17. Disk keeps a JournalStore in memory, so the tests can see which
 * host changes were journaled and whether UndoLeftovers clears them. The last tests check how
 * resolveSystemTool picks a path and how windowsCommandLine quotes arguments.
 */
#include "platform/windows_platform.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "platform/command.h"

namespace tavrin::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Strs = std::vector<std::string>;

// The platform is built with these exact paths, and the expected commands and messages are built
// from the same strings, so each recorded command must start with one of them.
constexpr const char* kNetsh = R"(C:\Windows\System32\netsh.exe)";
constexpr const char* kPowershell = R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)";

// Records every command; fails them all with a tool's usual answer when told to.
struct Host {
  // One entry per runner call, in call order: the program followed by its arguments.
  std::vector<Strs> commands;
  bool fail = false;
  // The expected messages end in "The object already exists." with no CRLF, so the reported text
  // has that line break trimmed.
  std::string failOutput = "The object already exists.\r\n";

  // The lambdas capture this, so the returned platform records into this Host and must not outlive
  // it. Tests that pass no journal get an empty JournalStore.
  WindowsPlatform platform(JournalStore journal = {}) {
    return WindowsPlatform(
        kNetsh, kPowershell,
        [this](const std::string& prog, const Strs& args) -> Status {
          Strs cmd{prog};
          cmd.insert(cmd.end(), args.begin(), args.end());
          commands.push_back(cmd);
          // The expected messages show this error as the joined command line, then the cause, then
          // the output.
          if (fail) return Fail(CommandError(prog, args, Error("exit status 1"), failOutput));
          return {};
        },
        [](const std::string& iface) -> Result<std::string> {
          // Only tavrin0 resolves. Its index 17 is why the route commands say interface=17, and
          // any other name gives the error that RunsNothingOnBadInput expects.
          if (iface == "tavrin0") return std::string("17");
          return Fail(Errorf("failed to resolve interface %q: %w", iface, Error("no such network interface")));
        },
        std::move(journal));
  }
};

// Both helpers dereference the parse result without checking it, so every literal passed to them
// must be valid.
netip::Prefix P(const char* s) { return *netip::Prefix::Parse(s); }
netip::Addr A(const char* s) { return *netip::Addr::Parse(s); }

// One row per operation: the single command it must run, and the message it must return when that
// command fails.
struct OpCase {
  const char* name;
  std::function<Status(Platform&)> op;
  Strs command;
  std::string failure;  // the message when the tool fails
};

TEST(WindowsPlatform, CommandsAndFailureMessages) {
  // The failing runner's cause and its trimmed output, added after the command line in every
  // expected failure.
  const std::string tail = ": exit status 1: The object already exists.";
  // Rules are matched by namespace with a leading dot, so domain mesh.internal becomes
  // '.mesh.internal'. With ErrorActionPreference set to Stop, a cmdlet error ends the script with
  // a failure.
  const std::string removeScript =
      "$ErrorActionPreference = 'Stop'; Get-DnsClientNrptRule | Where-Object { $_.Namespace -eq '.mesh.internal' } | "
      "Remove-DnsClientNrptRule -Force";
  // The add script runs the removal first, so configuring the same domain again replaces its rule
  // rather than adding a second one.
  const std::string addScript =
      removeScript +
      "; Add-DnsClientNrptRule -Namespace '.mesh.internal' -NameServers '100.64.0.7' -Comment 'tavrin' | Out-Null";
  const OpCase cases[] = {
      {"ConfigureTUN", [](Platform& p) { return p.ConfigureTUN("tavrin0", A("100.64.0.7"), 10); },
       {kNetsh, "interface", "ipv4", "set", "address", "name=tavrin0", "source=static", "address=100.64.0.7",
        "mask=255.255.255.255"},
       std::string("failed to configure tun: ") + kNetsh +
           " interface ipv4 set address name=tavrin0 source=static address=100.64.0.7 mask=255.255.255.255" + tail},
      {"AddRoute", [](Platform& p) { return p.AddRoute(P("100.64.1.2/10"), "tavrin0"); },
       {kNetsh, "interface", "ipv4", "add", "route", "prefix=100.64.0.0/10", "interface=17", "store=active"},
       std::string("failed to add route 100.64.1.2/10: ") + kNetsh +
           " interface ipv4 add route prefix=100.64.0.0/10 interface=17 store=active" + tail},
      {"RemoveRoute", [](Platform& p) { return p.RemoveRoute(P("100.64.0.0/10"), "tavrin0"); },
       {kNetsh, "interface", "ipv4", "delete", "route", "prefix=100.64.0.0/10", "interface=17", "store=active"},
       std::string("failed to delete route 100.64.0.0/10: ") + kNetsh +
           " interface ipv4 delete route prefix=100.64.0.0/10 interface=17 store=active" + tail},
      {"ConfigureDNS", [](Platform& p) { return p.ConfigureDNS("tavrin0", A("100.64.0.7"), "mesh.internal"); },
       {kPowershell, "-NoProfile", "-NonInteractive", "-Command", addScript},
       std::string("failed to set nrpt rule: ") + kPowershell + " -NoProfile -NonInteractive -Command " + addScript +
           tail},
      {"CleanupDNS", [](Platform& p) { return p.CleanupDNS("tavrin0", "mesh.internal"); },
       {kPowershell, "-NoProfile", "-NonInteractive", "-Command", removeScript},
       std::string("failed to remove nrpt rule: ") + kPowershell + " -NoProfile -NonInteractive -Command " +
           removeScript + tail},
  };
  // Each case runs on two fresh Hosts: one checks that a success runs exactly the expected
  // command, the other checks the failure message.
  for (const auto& c : cases) {
    Host ok;
    auto plat = ok.platform();
    EXPECT_TRUE(c.op(plat).has_value()) << c.name;
    EXPECT_THAT(ok.commands, ElementsAre(c.command)) << c.name;

    // The designated initializer leaves failOutput at its default.
    Host failing{.fail = true};
    auto bad = failing.platform();
    auto st = c.op(bad);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message(), c.failure) << c.name;
  }
}

TEST(WindowsPlatform, QuietToolFailureHasNoTrailingOutput) {
  // Output that is only whitespace adds nothing, so the message stops at the cause with no
  // trailing colon.
  Host host{.fail = true, .failOutput = " \r\n"};
  auto plat = host.platform();
  EXPECT_EQ(plat.AddRoute(P("10.0.0.0/8"), "tavrin0").error().message(),
            std::string("failed to add route 10.0.0.0/8: ") + kNetsh +
                " interface ipv4 add route prefix=10.0.0.0/8 interface=17 store=active: exit status 1");
}

// Interface lookup and the domain check both come before the runner, so every failure here leaves
// host.commands empty.
TEST(WindowsPlatform, RunsNothingOnBadInput) {
  Host host;
  auto plat = host.platform();
  EXPECT_EQ(plat.AddRoute(P("10.0.0.0/8"), "nosuch").error().message(),
            R"(failed to resolve interface "nosuch": no such network interface)");
  EXPECT_EQ(plat.RemoveRoute(P("10.0.0.0/8"), "nosuch").error().message(),
            R"(failed to resolve interface "nosuch": no such network interface)");
  // The domain goes inside single quotes of a script only once it has passed the check.
  auto st = plat.ConfigureDNS("tavrin0", A("100.64.0.7"), "x'; Remove-Item C:\\ -Recurse; '");
  // The message quotes the domain and names its first bad character, the single quote.
  EXPECT_EQ(st.error().message(),
            R"(dns domain "x'; Remove-Item C:\\ -Recurse; '" contains an invalid character '\'')");
  // A refused domain is a plain error with no wrapped cause, unlike a command failure.
  EXPECT_FALSE(st.error().cause());
  // CleanupDNS applies the same check, so a trailing dot is refused even on removal.
  EXPECT_EQ(plat.CleanupDNS("tavrin0", "mesh.").error().message(),
            R"(dns domain "mesh." has a leading or trailing dot)");
  EXPECT_THAT(host.commands, IsEmpty());
}

TEST(WindowsPlatform, RefusesSubnetRouting) {
  Host host;
  auto plat = host.platform();
  const std::vector<netip::Prefix> prefixes{P("10.0.0.0/8")};
  struct Case {
    Status st;
    const char* want;
  };
  // Each call runs while the array is built, in this order, before any check.
  const Case cases[] = {
      {plat.AddSubnetRoute(P("10.0.0.0/8"), "tavrin0"), "accepting routes on Windows: not supported on this platform yet"},
      {plat.RemoveSubnetRoute(P("10.0.0.0/8"), "tavrin0"),
       "accepting routes on Windows: not supported on this platform yet"},
      {plat.EnableSubnetRouter("tavrin0", prefixes, true),
       "advertising routes from Windows: not supported on this platform yet"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.st.has_value());
    EXPECT_EQ(c.st.error().message(), c.want);
    // The message has a prefix added, yet Is still matches ErrNotSupported underneath.
    EXPECT_TRUE(Is(c.st.error(), ErrNotSupported));
  }
  // Disabling succeeds, and none of these calls runs a command.
  EXPECT_TRUE(plat.DisableSubnetRouter("tavrin0", prefixes).has_value());
  EXPECT_FALSE(plat.SupportsSubnetRouting());
  EXPECT_THAT(host.commands, IsEmpty());
}

// The journal's text as the last write left it.
struct Disk {
  // nullopt stands for a journal that was never written; the reader returns it unchanged.
  std::optional<std::string> text;
  JournalStore store() {
    return {[this]() -> Result<std::optional<std::string>> { return text; },
            [this](std::string_view t) -> Status {
              text = std::string(t);
              return {};
            }};
  }
  // A journal that was never written decodes as empty text, and lines it could not decode are
  // dropped here.
  std::vector<HostChange> recorded() const {
    std::vector<std::string> damaged;
    return DecodeJournal(text.value_or(""), damaged);
  }
};

TEST(WindowsPlatform, NrptRuleLeftByACrashIsRemovedByItsNamespaceAtTheNextStart) {
  const Strs removal{kPowershell, "-NoProfile", "-NonInteractive", "-Command",
                     "$ErrorActionPreference = 'Stop'; Get-DnsClientNrptRule | Where-Object { $_.Namespace -eq "
                     "'.mesh.internal' } | Remove-DnsClientNrptRule -Force"};
  // How the journal holds the rule: its kind, the domain without a leading dot, and an empty third
  // field.
  const HostChange rule{ChangeKind::NrptRule, "mesh.internal", ""};
  Disk disk;
  Host host;
  {
    // This platform is destroyed without CleanupDNS, as after a crash, so the journal still lists
    // the rule.
    auto crashed = host.platform(disk.store());
    ASSERT_TRUE(crashed.ConfigureDNS("tavrin0", A("100.64.0.7"), "mesh.internal"));
  }
  EXPECT_THAT(disk.recorded(), ElementsAre(rule));

  // A removal that fails is tried again at the next start.
  host.commands.clear();
  // With the runner failing, UndoLeftovers still tries the removal once but keeps the entry for
  // the next start.
  host.fail = true;
  host.platform(disk.store()).UndoLeftovers();
  EXPECT_THAT(host.commands, ElementsAre(removal));
  EXPECT_THAT(disk.recorded(), ElementsAre(rule));

  host.commands.clear();
  host.fail = false;
  // A new platform on the same store. A successful removal clears the entry.
  auto next = host.platform(disk.store());
  next.UndoLeftovers();
  EXPECT_THAT(host.commands, ElementsAre(removal));
  EXPECT_THAT(disk.recorded(), IsEmpty());

  // A session that ends normally leaves no record behind.
  ASSERT_TRUE(next.ConfigureDNS("tavrin0", A("100.64.0.7"), "mesh.internal"));
  // The journal entry added by ConfigureDNS is removed by CleanupDNS.
  ASSERT_TRUE(next.CleanupDNS("tavrin0", "mesh.internal"));
  EXPECT_THAT(disk.recorded(), IsEmpty());
}

TEST(WindowsPlatform, JournaledDomainIsCheckedBeforeItReachesAScript) {
  // A tab-separated record: kind, domain and an empty third field. The domain holds single quotes,
  // so UndoLeftovers must refuse it without running anything.
  const std::string entry = "nrpt-rule\tx'; Remove-Item C:\\ -Recurse; '\t\n";
  Disk disk;
  disk.text = entry;
  Host host;
  host.platform(disk.store()).UndoLeftovers();
  EXPECT_THAT(host.commands, IsEmpty());
  std::vector<std::string> damaged;
  // Comparing the two decoded forms shows the refused entry is still on disk.
  EXPECT_EQ(disk.recorded(), DecodeJournal(entry, damaged)) << "a refused entry is kept";
}

// An empty root means C:\Windows. The callback reports whether the built path exists; if it does
// not, the bare tool name is used so normal search applies.
TEST(SystemTool, CandidateUnderTheSystemRootElseTheBareName) {
  struct Case {
    const char* name;
    const char* root;
    bool exists;
    const char* want;
  };
  const Case cases[] = {
      {"netsh", "", true, R"(C:\Windows\System32\netsh.exe)"},
      {"netsh", "", false, "netsh"},
      {"netsh", R"(D:\Win)", true, R"(D:\Win\System32\netsh.exe)"},
      {"powershell", "", true, R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"},
      {"powershell", R"(D:\Win)", false, "powershell"},
  };
  for (const auto& c : cases) {
    std::string asked;
    std::string got = resolveSystemTool(c.name, c.root, [&](const std::string& path) {
      asked = path;
      return c.exists;
    });
    EXPECT_EQ(got, c.want) << c.name << " " << c.root;
    // Every case consults the existence callback, including those that return the bare name.
    EXPECT_FALSE(asked.empty());
  }
}

TEST(WindowsCommandLine, QuotesLikeTheCRuntimeParsesIt) {
  struct Case {
    Strs args;
    const char* want;
  };
  const Case cases[] = {
      {{"plain", "name=tavrin0"}, "netsh plain name=tavrin0"},
      {{""}, R"(netsh "")"},
      {{"a b", "tab\there"}, "netsh \"a b\" \"tab\there\""},
      {{R"(say "hi")"}, R"(netsh "say \"hi\"")"},
      {{R"(C:\dir\ x\)"}, R"(netsh "C:\dir\ x\\")"},
      {{R"(back\\"q)"}, R"(netsh "back\\\\\"q")"},
      {{R"(C:\no\spaces)"}, R"(netsh C:\no\spaces)"},
  };
  for (const auto& c : cases) EXPECT_EQ(windowsCommandLine("netsh", c.args), c.want);
  // The program path is quoted by the same rule when it contains a space.
  EXPECT_EQ(windowsCommandLine(R"(C:\Program Files\x.exe)", {}), R"("C:\Program Files\x.exe")");
}

}  // namespace
}  // namespace tavrin::platform
