// Every change to the host's network configuration goes through Platform.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/netip.h"
#include "platform/host_journal.h"

namespace tavrin::platform {

// "not supported on this platform yet"
extern const Error ErrNotSupported;

class Platform {
 public:
  virtual ~Platform() = default;

  virtual Status AddRoute(const netip::Prefix& prefix, const std::string& iface) = 0;
  virtual Status AddSubnetRoute(const netip::Prefix& prefix, const std::string& iface) = 0;
  virtual Status CleanupDNS(const std::string& iface, const std::string& domain) = 0;
  virtual Status ConfigureDNS(const std::string& iface, const netip::Addr& resolver, const std::string& domain) = 0;
  virtual Status ConfigureTUN(const std::string& iface, const netip::Addr& addr, int prefix_len) = 0;
  virtual Status DisableSubnetRouter(const std::string& iface, const std::vector<netip::Prefix>& prefixes) = 0;
  virtual Status EnableSubnetRouter(const std::string& iface, const std::vector<netip::Prefix>& prefixes,
                                    bool masquerade) = 0;
  virtual Status RemoveRoute(const netip::Prefix& prefix, const std::string& iface) = 0;
  virtual Status RemoveSubnetRoute(const netip::Prefix& prefix, const std::string& iface) = 0;

  // Whether this host can forward for advertised routes and install accepted ones.
  virtual bool SupportsSubnetRouting() const = 0;

  // Crash safety: an implementation journals each change it makes outside the TUN interface
  // before making it. A host that changes nothing else has nothing to journal or undo.
  // Undoes what an earlier run journaled and left in place; called once at start, first.
  virtual void UndoLeftovers() {}
  // The WireGuard control socket of iface is a file that outlives a crash: journaled before
  // the engine creates it, forgotten once the engine is closed.
  virtual Status RecordControlSocket(const std::string& /*iface*/) { return {}; }
  virtual Status ForgetControlSocket(const std::string& /*iface*/) { return {}; }

  // Blocks until ctx ends, calling onChange once per burst of changes to the host's addresses,
  // links or default routes (on any interface but ownIface) and after the host slept.
  virtual Status WatchNetwork(const Context& /*ctx*/, const std::string& /*ownIface*/,
                              const std::function<void(const std::string&)>& /*onChange*/) {
    return Fail(ErrNotSupported);
  }
};

// The host's implementation, journaling its changes in journal.
std::unique_ptr<Platform> New(JournalStore journal = {});

// The first rule the domain breaks, or success.
Status ValidateDNSDomain(std::string_view domain);
// Upstream resolvers as "addr:53" ("[v6]:53"); empty when none are found.
std::vector<std::string> SystemNameservers();
// The same, read from the resolver configuration at path.
std::vector<std::string> NameserversFromFile(const std::string& path);

}  // namespace tavrin::platform
