/*
 * Turns the Platform operations into netsh and PowerShell command lines, run only through the
 * injected run_ with adapter indexes from interfaceIndex_. Addresses and routes go through netsh
 * in the active store; DNS for the mesh domain goes through NRPT rules written by PowerShell
 * scripts, each domain validated before it enters a script. An NRPT rule is journaled before it is
 * added and forgotten only after it is removed, so UndoLeftovers can clear a rule a crash left
 * behind. Subnet routing fails with ErrNotSupported. The free functions build those scripts,
 * locate system tools and quote Windows command lines.
 */
#include "platform/windows_platform.h"

#include "base/format.h"
#include "platform/network_watch.h"

namespace tavrin::platform {
namespace {

// Written as the Comment of each NRPT rule this code adds.
constexpr const char* kProduct = "tavrin";

}  // namespace

// The prefix length is unused: the mask is always /32.
Status WindowsPlatform::ConfigureTUN(const std::string& iface, const netip::Addr& addr, int) {
  // Always a host address: the mesh range gets its own route through AddRoute.
  auto st = run_(netsh_, {"interface", "ipv4", "set", "address", "name=" + iface, "source=static",
                          "address=" + addr.String(), "mask=255.255.255.255"});
  if (!st) return Fail(Errorf("failed to configure tun: %w", st.error()));
  return {};
}

Status WindowsPlatform::route(const char* verb, const char* failure, const netip::Prefix& prefix,
                              const std::string& iface) {
  // netsh's route command takes the interface index, so the name is resolved first.
  auto index = interfaceIndex_(iface);
  if (!index) return Fail(index.error());
  auto st = run_(netsh_, {"interface", "ipv4", verb, "route", "prefix=" + prefix.Masked().String(),
                          "interface=" + *index, "store=active"});
  if (!st) return Fail(Errorf(failure, prefix.String(), st.error()));
  return {};
}

Status WindowsPlatform::AddRoute(const netip::Prefix& prefix, const std::string& iface) {
  return route("add", "failed to add route %s: %w", prefix, iface);
}

Status WindowsPlatform::RemoveRoute(const netip::Prefix& prefix, const std::string& iface) {
  return route("delete", "failed to delete route %s: %w", prefix, iface);
}

Status WindowsPlatform::powershell(const std::string& script) {
  // With Stop, a failing cmdlet ends the script with an error, so run_ sees a failure instead of a
  // script that carries on.
  return run_(powershell_, {"-NoProfile", "-NonInteractive", "-Command", "$ErrorActionPreference = 'Stop'; " + script});
}

Status WindowsPlatform::ConfigureDNS(const std::string&, const netip::Addr& resolver, const std::string& domain) {
  // Only a checked domain may go inside the script's quotes.
  if (auto st = ValidateDNSDomain(domain); !st) return st;
  // Recorded before the add: if the process dies after the rule exists, the record is still there
  // for UndoLeftovers; if recording fails, nothing is added.
  Status st = journal_.Record({ChangeKind::NrptRule, domain, ""});
  if (st) st = powershell(nrptAddScript(domain, resolver.String()));
  if (!st) return Fail(Errorf("failed to set nrpt rule: %w", st.error()));
  return {};
}

Status WindowsPlatform::CleanupDNS(const std::string&, const std::string& domain) {
  if (auto st = ValidateDNSDomain(domain); !st) return st;
  if (auto st = powershell(nrptRemoveScript(domain)); !st) {
    return Fail(Errorf("failed to remove nrpt rule: %w", st.error()));
  }
  // Forgotten only after the removal succeeded, so a failed removal stays journaled for the next
  // start.
  return journal_.Forget(ChangeKind::NrptRule, domain);
}

// Rules are found again by their namespace; a journaled domain is checked like any other.
void WindowsPlatform::UndoLeftovers() {
  UndoRecorded(journal_, [this](const HostChange& change) -> Status {
    // This host journals only NRPT rules; any other kind is refused, not acted on.
    if (change.kind != ChangeKind::NrptRule) {
      return Fail(Format("not a change this host makes: %q", change.Describe()));
    }
    if (auto st = ValidateDNSDomain(change.subject); !st) return st;
    return powershell(nrptRemoveScript(change.subject));
  });
}

Status WindowsPlatform::AddSubnetRoute(const netip::Prefix&, const std::string&) {
  return Fail(Errorf("accepting routes on Windows: %w", ErrNotSupported));
}

Status WindowsPlatform::RemoveSubnetRoute(const netip::Prefix&, const std::string&) {
  return Fail(Errorf("accepting routes on Windows: %w", ErrNotSupported));
}

Status WindowsPlatform::EnableSubnetRouter(const std::string&, const std::vector<netip::Prefix>&, bool) {
  return Fail(Errorf("advertising routes from Windows: %w", ErrNotSupported));
}

// Succeeds since EnableSubnetRouter never changes anything here.
Status WindowsPlatform::DisableSubnetRouter(const std::string&, const std::vector<netip::Prefix>&) { return {}; }

std::string nrptRemoveScript(std::string_view domain) {
  // The namespace is the domain with a leading dot, the form nrptAddScript gives it, so removal
  // finds the rules added. Removing first makes a repeated add leave one rule, not two.
  return Format("Get-DnsClientNrptRule | Where-Object { $_.Namespace -eq '.%s' } | Remove-DnsClientNrptRule -Force",
                domain);
}

std::string nrptAddScript(std::string_view domain, std::string_view resolver) {
  return nrptRemoveScript(domain) +
         Format("; Add-DnsClientNrptRule -Namespace '.%s' -NameServers '%s' -Comment '%s' | Out-Null", domain,
                resolver, kProduct);
}

std::string resolveSystemTool(std::string_view name, std::string_view system_root,
                              const std::function<bool(const std::string&)>& exists) {
  std::string root = system_root.empty() ? std::string("C:\\Windows") : std::string(system_root);
  // PowerShell lives in its own folder; other tools sit directly in System32.
  std::string candidate = name == "powershell"
                              ? root + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe"
                              : root + "\\System32\\" + std::string(name) + ".exe";
  return exists(candidate) ? candidate : std::string(name);
}

namespace {

std::string quoteArg(const std::string& arg) {
  // Left bare only when nonempty and free of whitespace and quotes; an empty argument becomes ""
  // so it still counts.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless they precede a quote.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace

std::string windowsCommandLine(const std::string& prog, const std::vector<std::string>& args) {
  // The program name is quoted by the same rules as its arguments.
  std::string line = quoteArg(prog);
  for (const auto& a : args) line += " " + quoteArg(a);
  return line;
}

Status WindowsPlatform::WatchNetwork(const Context& ctx, const std::string& ownIface,
                                     const std::function<void(const std::string&)>& onChange) {
  return WatchHostNetwork(ctx, ownIface, onChange);
}

}  // namespace tavrin::platform
