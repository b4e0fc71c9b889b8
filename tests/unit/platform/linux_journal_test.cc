// The Linux platform's crash safety on files of a test's own: a crashed run's forwarding switch
// and control socket are put back at the next start, a live socket is left alone, and journaled
// values are checked before they touch the host.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "log_lines.h"
#include "platform/linux/linux_platform.h"

namespace tavrin::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A fake host under a temporary directory, with a journal kept in memory, that can start the Linux
// platform against it.
struct Host {
  fs::path dir;
  // Every path points into dir, so no test touches the real system files.
  LinuxPaths paths;
  std::optional<std::string> journal;  // the journal file's text

  Host() {
    std::random_device rd;
    // Two random numbers in the name keep parallel runs apart.
    dir = fs::temp_directory_path() / ("tavrin-journal-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(dir / "wireguard");
    paths.ip_forward = (dir / "ip_forward").string();
    // This directory is never created, so the platform finds no resolver to configure.
    paths.resolved_dir = (dir / "no-resolved").string();
    paths.wireguard_dir = (dir / "wireguard").string();
    // Forwarding starts off ("0"), the value a crashed run is expected to restore.
    setForwarding("0");
  }
  ~Host() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // A run of the daemon on this host; dropping it without teardown is a crash.
  std::unique_ptr<LinuxPlatform> start() {
    // The store's callbacks capture this Host, which must outlive every platform it starts.
    return std::make_unique<LinuxPlatform>(
        paths, JournalStore{[this]() -> Result<std::optional<std::string>> { return journal; },
                            [this](std::string_view t) -> Status {
                              journal = std::string(t);
                              return {};
                            }});
  }
  std::vector<HostChange> recorded() {
    std::vector<std::string> damaged;
    return DecodeJournal(journal.value_or(""), damaged);
  }
  // Written as a line, the way the system's ip_forward file holds its value.
  void setForwarding(const char* v) { std::ofstream(paths.ip_forward) << v << "\n"; }
  std::string forwarding() {
    std::string v;
    // Reads only the first word, so the trailing newline is dropped.
    std::ifstream(paths.ip_forward) >> v;
    return v;
  }
  // <wireguard_dir>/<iface>.sock, the path the platform checks for the interface's control socket.
  std::string socketPath(const std::string& iface) { return (dir / "wireguard" / (iface + ".sock")).string(); }
};

const std::vector<netip::Prefix> kLan{*netip::Prefix::Parse("10.98.0.0/24")};

TEST(LinuxPlatformJournal, ForwardingLeftOnByACrashIsPutBackAtTheNextStart) {
  LogLines logs;
  Host host;
  {
    auto crashed = host.start();
    // Run at start as the daemon would; with an empty journal it does nothing.
    crashed->UndoLeftovers();
    // Enabling the router turns forwarding on and records "0" as the value to restore.
    ASSERT_TRUE(crashed->EnableSubnetRouter("tv0", kLan, false));
    ASSERT_EQ(host.forwarding(), "1");
  }
  auto next = host.start();
  // The next start finds the record and sets ip_forward back to "0".
  next->UndoLeftovers();
  EXPECT_EQ(host.forwarding(), "0");
  EXPECT_THAT(host.recorded(), IsEmpty());
  EXPECT_THAT(logs.lines(), ElementsAre("[daemon] undoing a change left by an earlier run: net.ipv4.ip_forward (back to 0)"));

  // A run that ends normally leaves neither the change nor its record.
  ASSERT_TRUE(next->EnableSubnetRouter("tv0", kLan, false));
  // Turning the router off restores forwarding and forgets the record, so nothing is left for the
  // next start.
  ASSERT_TRUE(next->DisableSubnetRouter("tv0", kLan));
  EXPECT_EQ(host.forwarding(), "0");
  EXPECT_THAT(host.recorded(), IsEmpty());
}

// A socket file bound at path, listening or not (a crashed server's file stays behind).
int bindSocket(const std::string& path, bool listening) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Copies at most one less than the field, so the path always ends with a terminator.
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  // bind creates the socket file on disk whether or not the socket listens.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
  if (listening) {
    // Only a listening socket accepts connections; one bound but not listening looks like a
    // crashed server's leftover.
    EXPECT_EQ(::listen(fd, 1), 0);
  }
  return fd;
}

TEST(LinuxPlatformJournal, OnlyAControlSocketNobodyServesIsRemoved) {
  struct Case {
    const char* name;
    std::function<int(const std::string& path)> leave;  // returns an fd to close afterwards, or -1
    bool remains;
  } cases[] = {
      {"stale socket",
       [](const std::string& p) {
         ::close(bindSocket(p, false));
         // Closing right after bind leaves the socket file behind with nothing serving it.
         return -1;
       },
       false},
      {"served by a live process", [](const std::string& p) { return bindSocket(p, true); }, true},
      {"a file that is not a socket",
       [](const std::string& p) {
         std::ofstream(p) << "not ours";
         return -1;
       },
       true},
      {"nothing there", [](const std::string&) { return -1; }, false},
  };
  for (const auto& c : cases) {
    Host host;
    const std::string path = host.socketPath("tv0");
    {
      auto crashed = host.start();
      ASSERT_TRUE(crashed->RecordControlSocket("tv0")) << c.name;
    }
    // The file is made after the crashed run, so only what it leaves behind differs between cases.
    int fd = c.leave(path);
    host.start()->UndoLeftovers();
    // symlink_status checks the path entry itself without following it.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.remains) << c.name;
    // The record is cleared in every case, even when the file is left in place.
    EXPECT_THAT(host.recorded(), IsEmpty()) << c.name;
    if (fd >= 0) ::close(fd);
  }
}

TEST(LinuxPlatformJournal, JournaledValuesAreCheckedBeforeTheyTouchTheHost) {
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"forwarding value", "forwarding\tnet.ipv4.ip_forward\t1; reboot"},
      {"another switch", "forwarding\tnet.ipv4.conf.all.forwarding\t0"},
      {"someone else's table", "nftables-table\tinet filter\t"},
      {"socket outside its folder", "control-socket\t../../etc/passwd\t"},
      {"link taken for an option", "resolver-link\t--help\t"},
      {"windows rule", "nrpt-rule\tmesh.internal\t"},
  };
  for (const auto& c : cases) {
    LogLines logs;
    Host host;
    // Forwarding is on, so any entry wrongly applied would show as a change of this value.
    host.setForwarding("1");
    host.journal = c.line + "\n";
    host.start()->UndoLeftovers();
    EXPECT_EQ(host.forwarding(), "1") << c.name;
    std::vector<std::string> damaged;
    // A refused entry stays in the journal as it was, so it is tried again at the next start.
    EXPECT_EQ(host.recorded(), DecodeJournal(c.line + "\n", damaged)) << c.name << ": a refused entry is kept";
    // Each refused entry logs the attempt and then that it was kept.
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("undoing a change left by an earlier run"),
                                          HasSubstr("(kept for the next start)")))
        << c.name;
  }
}

TEST(LinuxPlatformJournal, ResolverSettingsWithoutTheResolverAreGoneAlready) {
  Host host;
  // With the resolver directory missing, the link's resolver settings have nothing to undo, and
  // the entry is crossed off.
  host.journal = "resolver-link\ttv0\t\n";
  host.start()->UndoLeftovers();
  EXPECT_THAT(host.recorded(), IsEmpty());
}

}  // namespace
}  // namespace tavrin::platform
