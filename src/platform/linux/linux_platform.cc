/*
 * Implements LinuxPlatform by running ip, resolvectl and nft and by writing the kernel's IPv4
 * forwarding file. The forwarding switch, the resolver link and the nft table are recorded in
 * journal_ before they are changed, and each record is forgotten once it is undone. This lets
 * UndoLeftovers pass every remaining record to undo, which checks the record before acting on it.
 * EnableSubnetRouter and DisableSubnetRouter hold mu_ and share saved_forward_ and masquerading_:
 * the first enable saves the switch's old value, and disable removes the table and writes that
 * value back.
 */
#include "platform/linux/linux_platform.h"

#include <net/if.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/strings.h"
#include "platform/command.h"
#include "platform/control_socket.h"
#include "platform/network_watch.h"

namespace tavrin::platform {
namespace {

// Name of the nft table that every ruleset here declares, replaces or deletes.
constexpr const char* kNftTable = "tavrin";
// How the journal names what this platform changes.
constexpr const char* kTableSubject = "ip tavrin";
constexpr const char* kForwardingSwitch = "net.ipv4.ip_forward";

// Only success matters: the command's output is discarded, and a failure carries RunCommand's
// error.
Status run(const std::string& prog, const std::vector<std::string>& args, std::string_view input = {}) {
  auto out = RunCommand(prog, args, input);
  if (!out) return Fail(out.error());
  return {};
}

Status routeCommand(const char* verb, const netip::Prefix& prefix, const std::string& iface) {
  return run("ip", {"-4", "route", verb, prefix.Masked().String(), "dev", iface});
}

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // Only the first line is read and then trimmed; a missing or empty file is an error.
  if (!in || !std::getline(in, text)) return Fail(Format("read %s: cannot read the file", path));
  return std::string(TrimSpace(text));
}

Status writeFile(const std::string& path, std::string_view value) {
  std::ofstream out(path);
  out << value << '\n';
  // Closing flushes the stream, so a failed write shows up in the state checked next.
  out.close();
  if (!out) return Fail(Format("write %s: cannot write the file", path));
  return {};
}

// Replaces our table atomically: declaring it first makes the delete succeed when it is absent.
std::string masqueradeRuleset(const std::vector<netip::Prefix>& prefixes) {
  std::string set;
  for (const auto& p : prefixes) {
    if (!set.empty()) set += ", ";
    set += p.Masked().String();
  }
  return Format(
      "table ip %s\n"
      "delete table ip %s\n"
      "table ip %s {\n"
      "  chain postrouting {\n"
      "    type nat hook postrouting priority srcnat; policy accept;\n"
      "    ip saddr 100.64.0.0/10 ip daddr { %s } masquerade\n"
      "  }\n"
      "}\n",
      kNftTable, kNftTable, kNftTable, set);
}

// The same declare-then-delete pair leaves no table, whether one existed or not.
std::string removeTableRuleset() { return Format("table ip %s\ndelete table ip %s\n", kNftTable, kNftTable); }

// A name the kernel accepts that no tool can take for an option. Journaled names are checked
// before they reach a command line or a path.
bool usableInterfaceName(const std::string& name) {
  // IFNAMSIZ counts the terminating NUL, so names of up to 15 characters pass.
  return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." && !name.starts_with('-') &&
         name.find_first_of("/: \t\n") == std::string::npos;
}

// if_nametoindex returns 0 when no link has this name.
bool linkExists(const std::string& iface) { return ::if_nametoindex(iface.c_str()) != 0; }

}  // namespace

Status LinuxPlatform::ConfigureTUN(const std::string& iface, const netip::Addr& addr, int prefix_len) {
  // "replace" also succeeds when the address is already set, so a repeated call does not fail.
  Status st = run("ip", {"-4", "addr", "replace", Format("%s/%d", addr.String(), prefix_len), "dev", iface});
  if (st) st = run("ip", {"link", "set", "dev", iface, "up"});
  if (!st) return Fail(Errorf("failed to configure tun: %w", st.error()));
  return {};
}

Status LinuxPlatform::AddRoute(const netip::Prefix& prefix, const std::string& iface) {
  if (auto st = routeCommand("add", prefix, iface); !st) {
    return Fail(Errorf("failed to add route %s: %w", prefix.String(), st.error()));
  }
  return {};
}

Status LinuxPlatform::RemoveRoute(const netip::Prefix& prefix, const std::string& iface) {
  if (auto st = routeCommand("del", prefix, iface); !st) {
    return Fail(Errorf("failed to delete route %s: %w", prefix.String(), st.error()));
  }
  return {};
}

// On Linux a subnet route is an ordinary route on the interface.
Status LinuxPlatform::AddSubnetRoute(const netip::Prefix& prefix, const std::string& iface) {
  return AddRoute(prefix, iface);
}

Status LinuxPlatform::RemoveSubnetRoute(const netip::Prefix& prefix, const std::string& iface) {
  return RemoveRoute(prefix, iface);
}

Status LinuxPlatform::resolvedRunning() const {
  std::error_code ec;
  // The error_code overload makes a directory that cannot be checked count as not running, instead
  // of throwing.
  if (!std::filesystem::is_directory(paths_.resolved_dir, ec)) {
    return Fail(Format("systemd-resolved is not running (%s is missing); the mesh domain needs it", paths_.resolved_dir));
  }
  return {};
}

Status LinuxPlatform::ConfigureDNS(const std::string& iface, const netip::Addr& resolver, const std::string& domain) {
  // The domain is checked before anything is journaled or any command runs.
  if (auto st = ValidateDNSDomain(domain); !st) return st;
  Status st = resolvedRunning();
  // The link is journaled before the first resolvectl call, so a crash partway through still
  // leaves a record for UndoLeftovers to revert.
  if (st) st = journal_.Record({ChangeKind::ResolverLink, iface, ""});
  if (st) st = run("resolvectl", {"dns", iface, resolver.String()});
  // The "~" prefix makes the domain a routing-only domain: names under it are sent to this link's
  // resolver.
  if (st) st = run("resolvectl", {"domain", iface, "~" + domain});
  // Only the mesh domain goes to this link, as with a name-resolution policy rule.
  if (st) st = run("resolvectl", {"default-route", iface, "false"});
  if (!st) return Fail(Errorf("failed to set resolver rule: %w", st.error()));
  return {};
}

Status LinuxPlatform::CleanupDNS(const std::string& iface, const std::string& domain) {
  if (auto st = ValidateDNSDomain(domain); !st) return st;
  Status st = resolvedRunning();
  if (st) st = run("resolvectl", {"revert", iface});
  if (!st) return Fail(Errorf("failed to remove resolver rule: %w", st.error()));
  // The record is dropped only after a successful revert; after a failure it stays for a later
  // undo.
  return journal_.Forget(ChangeKind::ResolverLink, iface);
}

Status LinuxPlatform::EnableSubnetRouter(const std::string&, const std::vector<netip::Prefix>& prefixes,
                                         bool masquerade) {
  // mu_ orders this method against DisableSubnetRouter, because both read and change
  // saved_forward_ and masquerading_.
  std::lock_guard lock(mu_);
  // A set saved_forward_ means an earlier call already turned forwarding on. For example, a first
  // call reads "0", journals it, writes "1" and saves "0", while a repeat call skips all of that.
  const bool turned_on = !saved_forward_;
  if (turned_on) {
    auto previous = readFile(paths_.ip_forward);
    if (!previous) return Fail(Errorf("failed to enable forwarding: %w", previous.error()));
    if (auto st = journal_.Record({ChangeKind::Forwarding, kForwardingSwitch, *previous}); !st) {
      return Fail(Errorf("failed to enable forwarding: %w", st.error()));
    }
    if (auto st = writeFile(paths_.ip_forward, "1"); !st) {
      (void)journal_.Forget(ChangeKind::Forwarding, kForwardingSwitch);
      return Fail(Errorf("failed to enable forwarding: %w", st.error()));
    }
    saved_forward_ = *previous;
  }
  // Every call with prefixes sends a whole new table, which replaces the previous one.
  if (masquerade && !prefixes.empty()) {
    Status st = journal_.Record({ChangeKind::NftTable, kTableSubject, ""});
    if (st) {
      st = run("nft", {"-f", "-"}, masqueradeRuleset(prefixes));
      // nft applies a ruleset whole or not at all: a failure made no table.
      if (!st && !masquerading_) (void)journal_.Forget(ChangeKind::NftTable, kTableSubject);
    }
    if (!st) {
      // Leave the host as it was: the caller does not tear down a router that never started.
      if (turned_on) (void)restoreForwarding();
      return Fail(Errorf("failed to set up masquerading: %w", st.error()));
    }
    masquerading_ = true;
  } else if (masquerading_) {
    if (auto st = removeTable(); !st) return Fail(Errorf("failed to remove masquerading: %w", st.error()));
  }
  return {};
}

Status LinuxPlatform::removeTable() {
  // masquerading_ and the journal record are cleared only after nft has removed the table.
  if (auto st = run("nft", {"-f", "-"}, removeTableRuleset()); !st) return st;
  masquerading_ = false;
  return journal_.Forget(ChangeKind::NftTable, kTableSubject);
}

Status LinuxPlatform::restoreForwarding() {
  // Nothing is restored when this process never turned forwarding on.
  if (!saved_forward_) return {};
  if (auto st = writeFile(paths_.ip_forward, *saved_forward_); !st) {
    return Fail(Errorf("failed to restore forwarding: %w", st.error()));
  }
  // The switch is back to its old value, so saved_forward_ is cleared even if forgetting the
  // record fails next.
  saved_forward_.reset();
  return journal_.Forget(ChangeKind::Forwarding, kForwardingSwitch);
}

Status LinuxPlatform::DisableSubnetRouter(const std::string&, const std::vector<netip::Prefix>&) {
  std::lock_guard lock(mu_);
  // Both steps run even after the first one fails, and only the first error is returned.
  Error first;
  if (masquerading_) {
    if (auto st = removeTable(); !st) first = Errorf("failed to remove masquerading: %w", st.error());
  }
  if (auto st = restoreForwarding(); !st && !first) first = st.error();
  if (first) return Fail(first);
  return {};
}

Status LinuxPlatform::RecordControlSocket(const std::string& iface) {
  return journal_.Record({ChangeKind::ControlSocket, iface, ""});
}

Status LinuxPlatform::ForgetControlSocket(const std::string& iface) {
  return journal_.Forget(ChangeKind::ControlSocket, iface);
}

Status LinuxPlatform::WatchNetwork(const Context& ctx, const std::string& ownIface,
                                   const std::function<void(const std::string&)>& onChange) {
  return WatchHostNetwork(ctx, ownIface, onChange);
}

void LinuxPlatform::UndoLeftovers() {
  // Each record left in the journal is handed to undo.
  UndoRecorded(journal_, [this](const HostChange& change) { return undo(change); });
}

// Journaled values are checked as carefully as any outside input before they are used.
Status LinuxPlatform::undo(const HostChange& change) {
  switch (change.kind) {
    case ChangeKind::Forwarding:
      // Only the switch this platform changes, with a restore value of "0" or "1", is accepted;
      // any other record falls through to the refusal below.
      if (change.subject != kForwardingSwitch || (change.restore != "0" && change.restore != "1")) break;
      return writeFile(paths_.ip_forward, change.restore);
    case ChangeKind::NftTable:
      if (change.subject != kTableSubject) break;
      return run("nft", {"-f", "-"}, removeTableRuleset());
    case ChangeKind::ResolverLink: {
      if (!usableInterfaceName(change.subject)) break;
      // Without the resolver, or without the link, the settings are gone already.
      if (!resolvedRunning()) return {};
      auto st = run("resolvectl", {"revert", change.subject});
      // A failed revert counts as done when the link itself no longer exists.
      if (!st && !linkExists(change.subject)) return {};
      return st;
    }
    case ChangeKind::ControlSocket:
      return removeStaleSocket(change.subject);
    // This platform never makes this kind of change, so the record is refused.
    case ChangeKind::NrptRule:
      break;
  }
  return Fail(Format("not a change this host makes: %q", change.Describe()));
}

// Only a socket that nobody answers on is a leftover: a live one belongs to a running process.
Status LinuxPlatform::removeStaleSocket(const std::string& iface) const {
  if (!usableInterfaceName(iface)) return Fail(Format("invalid interface name %q", iface));
  // For interface wg0 with the default paths, this checks /var/run/wireguard/wg0.sock.
  auto answering = ClearStaleSocket(Format("%s/%s.sock", paths_.wireguard_dir, iface));
  // A live socket is a success too; it is only left in place.
  if (!answering) return Fail(answering.error());
  return {};
}

}  // namespace tavrin::platform
