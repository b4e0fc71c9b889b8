// The host's network configuration on Linux: iproute2 for addresses and routes, resolvectl
// for the mesh domain's resolver, the kernel's forwarding switch and an nftables table of our
// own for masquerading. Every change outside the TUN interface is journaled first, so that a
// crashed run's changes are undone at the next start.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace tavrin::platform {

struct LinuxPaths {
  std::string ip_forward = "/proc/sys/net/ipv4/ip_forward";
  // Present only while systemd-resolved runs.
  std::string resolved_dir = "/run/systemd/resolve";
  // Where the WireGuard control sockets live (the engine's UAPI server and the wg tool).
  std::string wireguard_dir = "/var/run/wireguard";
};

class LinuxPlatform : public Platform {
 public:
  explicit LinuxPlatform(LinuxPaths paths = {}, JournalStore journal = {})
      : paths_(std::move(paths)), journal_(std::move(journal)) {}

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
  bool SupportsSubnetRouting() const override { return true; }
  void UndoLeftovers() override;
  Status RecordControlSocket(const std::string& iface) override;
  Status ForgetControlSocket(const std::string& iface) override;
  Status WatchNetwork(const Context& ctx, const std::string& ownIface,
                      const std::function<void(const std::string&)>& onChange) override;

 private:
  Status resolvedRunning() const;
  Status restoreForwarding();
  Status removeTable();
  Status undo(const HostChange& change);
  Status removeStaleSocket(const std::string& iface) const;

  const LinuxPaths paths_;
  HostJournal journal_;
  std::mutex mu_;
  // The forwarding switch as it was before EnableSubnetRouter turned it on.
  std::optional<std::string> saved_forward_;
  bool masquerading_ = false;
};

}  // namespace tavrin::platform
