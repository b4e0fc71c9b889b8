// The Windows host's network configuration through netsh and PowerShell. The class itself is
// portable: it reaches the host only through its run and interfaceIndex operations, so its
// command lines are checked on any build host. The NRPT rule is system-wide and outlives a crash,
// so it is journaled before it is added and removed again at the next start.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace tavrin::platform {

// Runs one program with separate arguments; the error has the CommandError form.
using RunFunc = std::function<Status(const std::string& prog, const std::vector<std::string>& args)>;
// An adapter's interface index as decimal text.
using InterfaceIndexFunc = std::function<Result<std::string>(const std::string& iface)>;

class WindowsPlatform : public Platform {
 public:
  WindowsPlatform(std::string netsh, std::string powershell, RunFunc run, InterfaceIndexFunc interfaceIndex,
                  JournalStore journal = {})
      : netsh_(std::move(netsh)),
        powershell_(std::move(powershell)),
        run_(std::move(run)),
        interfaceIndex_(std::move(interfaceIndex)),
        journal_(std::move(journal)) {}

  Status AddRoute(const netip::Prefix& prefix, const std::string& iface) override;
  Status AddSubnetRoute(const netip::Prefix& prefix, const std::string& iface) override;
  Status CleanupDNS(const std::string& iface, const std::string& domain) override;
  Status ConfigureDNS(const std::string& iface, const netip::Addr& resolver, const std::string& domain) override;
  Status ConfigureTUN(const std::string& iface, const netip::Addr& addr, int prefix_len) override;
  Status DisableSubnetRouter(const std::string& iface, const std::vector<netip::Prefix>& prefixes) override;
  Status EnableSubnetRouter(const std::string& iface, const std::vector<netip::Prefix>& prefixes,
                            bool masquerade) override;
  Status RemoveRoute(const netip::Prefix& prefix, const std::string& iface) override;
  Status RemoveSubnetRoute(const netip::Prefix& prefix, const std::string& iface) override;
  bool SupportsSubnetRouting() const override { return false; }
  void UndoLeftovers() override;
  Status WatchNetwork(const Context& ctx, const std::string& ownIface,
                      const std::function<void(const std::string&)>& onChange) override;

 private:
  Status route(const char* verb, const char* failure, const netip::Prefix& prefix, const std::string& iface);
  Status powershell(const std::string& script);

  const std::string netsh_;
  const std::string powershell_;
  const RunFunc run_;
  const InterfaceIndexFunc interfaceIndex_;
  HostJournal journal_;
};

// Removes every NRPT rule for the domain's namespace. The domain must have passed ValidateDNSDomain.
std::string nrptRemoveScript(std::string_view domain);
// The removal script followed by a rule sending the domain to resolver.
std::string nrptAddScript(std::string_view domain, std::string_view resolver);

// Where a system tool lives under the system root (empty root: C:\Windows); the bare name when
// exists() says the candidate cannot be examined.
std::string resolveSystemTool(std::string_view name, std::string_view system_root,
                              const std::function<bool(const std::string&)>& exists);
// The command line a Windows program receives: each part quoted by the C runtime's rules.
std::string windowsCommandLine(const std::string& prog, const std::vector<std::string>& args);

}  // namespace tavrin::platform
