/*
 * Merges a new install's command-line Config with the Config read back from the service already
 * installed. An option counts as given when its name appears in given, whatever its value. Most
 * settings are taken from the installed service only when their option was not given, but the auth
 * key, the STUN address, the update URL and the control account each follow their own rule. The
 * merged Config is returned by value, and neither input is changed.
 */
#include "service/installed_defaults.h"

#include <type_traits>

namespace tavrin::service {

Config applyInstalledDefaults(const std::set<std::string>& given, Config cfg, const Config& installed) {
  // Copies even a false or zero stored value, so installed booleans such as AcceptDNS=false
  // survive a reinstall that does not mention them.
  auto unless_given = [&](const char* option, auto& field, const auto& stored) {
    if (!given.contains(option)) field = stored;
  };
  auto unless_given_nonzero = [&](const char* option, auto& field, const auto& stored) {
    // A stored value equal to its type's default (an empty string or 0) leaves cfg's value alone,
    // so an unset installed setting never wipes a default that cfg already holds.
    if (!given.contains(option) && stored != std::remove_cvref_t<decltype(stored)>{}) field = stored;
  };

  unless_given_nonzero("server", cfg.ServerAddr, installed.ServerAddr);
  // The auth key has no option name: any key already in cfg wins, and otherwise the installed key
  // is reused.
  if (cfg.AuthKey.empty()) cfg.AuthKey = installed.AuthKey;
  unless_given_nonzero("hostname", cfg.Hostname, installed.Hostname);
  unless_given_nonzero("interface", cfg.InterfaceName, installed.InterfaceName);
  unless_given_nonzero("relay", cfg.RelayAddr, installed.RelayAddr);
  unless_given_nonzero("dns-domain", cfg.DNSDomain, installed.DNSDomain);
  unless_given_nonzero("tls-pin", cfg.TLSPin, installed.TLSPin);
  unless_given_nonzero("tls-ca", cfg.TLSCA, installed.TLSCA);
  unless_given_nonzero("tls-server-name", cfg.TLSServerName, installed.TLSServerName);
  unless_given_nonzero("state-dir", cfg.StateDir, installed.StateDir);
  unless_given_nonzero("socket", cfg.SocketPath, installed.SocketPath);
  unless_given_nonzero("advertise-routes", cfg.AdvertiseRoutes, installed.AdvertiseRoutes);
  unless_given_nonzero("port", cfg.ListenPort, installed.ListenPort);
  unless_given_nonzero("mtu", cfg.MTU, installed.MTU);
  unless_given("accept-dns", cfg.AcceptDNS, installed.AcceptDNS);
  unless_given("tls-system", cfg.TLSSystem, installed.TLSSystem);
  unless_given("accept-routes", cfg.AcceptRoutes, installed.AcceptRoutes);
  unless_given("snat-subnet-routes", cfg.NoSNATSubnetRoutes, installed.NoSNATSubnetRoutes);

  // The installed URL is taken over only when it was explicitly stored, which includes an
  // explicitly empty "--update-url=".
  if (!given.contains("update-url") && installed.UpdateURLSet) {
    cfg.UpdateURL = installed.UpdateURL;
    cfg.UpdateURLSet = true;
  }

  if (!given.contains("stun")) {
    // A new server makes the old server's STUN address stale; it is derived again later.
    if (given.contains("server") && cfg.ServerAddr != installed.ServerAddr) {
      cfg.STUNAddr.clear();
    } else if (!installed.STUNAddr.empty()) {
      cfg.STUNAddr = installed.STUNAddr;
    }
  }

  // An account already in cfg blocks the installed one, even when --control-user was not given.
  bool account_found = cfg.ControlUID != 0 || !cfg.ControlSID.empty();
  if (!given.contains("control-user") && !account_found) {
    // An installed UID takes precedence and brings its GID and SID along. Otherwise a SID alone is
    // taken, with the UID forced to 0.
    if (installed.ControlUID != 0) {
      cfg.ControlUID = installed.ControlUID;
      cfg.ControlGID = installed.ControlGID;
      cfg.ControlSID = installed.ControlSID;
    } else if (!installed.ControlSID.empty()) {
      cfg.ControlUID = 0;
      cfg.ControlGID = installed.ControlGID;
      cfg.ControlSID = installed.ControlSID;
    }
  }
  return cfg;
}

}  // namespace tavrin::service
