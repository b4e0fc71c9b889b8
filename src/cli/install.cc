/*
 * Installs and removes the tavrin daemon as a system service. runInstall parses the shared
 * connection options plus installFlags and copies them into a service::Config. It then resolves
 * the control account, merges the stored settings of an existing install, fills the remaining
 * defaults and hands the result to the host, reporting who may use the control socket. Because it
 * takes the ServiceHost and the output streams as parameters, it runs against any host; cmdInstall
 * and cmdUninstall bind the system host and the standard streams.
 */
#include "cli/install.h"

#include <filesystem>
#include <iostream>
#include <set>

#include "base/format.h"
#include "cli/connection_options.h"
#include "platform/executable.h"
#include "platform/host.h"
#include "routes/routes.h"
#include "service/installed_defaults.h"

namespace tavrin::cli {

InstallFlagValues installFlags(FlagSet& fs, const std::string& system) {
  // Each default depends on the target system; the returned pointers refer to the strings
  // fs.String defines, which fs.Parse fills in.
  return {
      &fs.String("state-dir", service::DefaultStateDir(system), "Daemon state directory"),
      &fs.String("socket", service::DefaultSocketPath(system), "Shared local control socket path"),
      &fs.String("binary", "", "tavrin binary path to run from the service"),
      &fs.String("control-user", "",
                 "Local account allowed to drive the daemon through its control socket (default: the user running "
                 "sudo, the one logged in at the screen, or on Windows the one who opened the elevated shell)"),
  };
}

int runInstall(const Args& args, service::ServiceHost& host, std::ostream& out, std::ostream& err) {
  const std::string system = host.System();
  FlagSet fs("install");
  fs.SetOutput(err);
  ConnectionOptions o;
  // The auth key default is read from TAVRIN_AUTH_KEY or the host's key file before parsing, so
  // --authkey can still override it.
  defineConnectionOptions(fs, o, defaultAuthKey(host.AuthKeyFile()));
  const InstallFlagValues only = installFlags(fs, system);
  std::string& stateDir = *only.stateDir;
  std::string& socket = *only.socket;
  std::string& binary = *only.binary;
  std::string& controlUser = *only.controlUser;
  if (!fs.Parse(args)) return 2;
  // The names the command line actually set. They decide whether the control user is looked up or
  // detected, and they are passed to applyInstalledDefaults.
  const std::set<std::string> given(fs.Given().begin(), fs.Given().end());

  service::Config cfg;
  cfg.ServerAddr = o.server;
  cfg.AuthKey = o.authkey;
  cfg.Hostname = o.hostname;
  cfg.InterfaceName = o.interface;
  cfg.ListenPort = o.port;
  cfg.MTU = o.mtu;
  cfg.STUNAddr = o.stun;
  cfg.RelayAddr = o.relay;
  cfg.AcceptDNS = o.acceptDNS;
  cfg.DNSDomain = o.dnsDomain;
  cfg.UpdateURL = o.updateURL;
  cfg.UpdateURLSet = true;
  cfg.TLSPin = o.pins.String();
  cfg.TLSCA = o.tlsCA;
  cfg.TLSSystem = o.tlsSystem;
  cfg.TLSServerName = o.tlsServerName;
  cfg.StateDir = stateDir;
  cfg.SocketPath = socket;
  // Each parsed route is appended with a comma only after the first, so two routes A and B give
  // "A,B".
  for (const auto& route : routes::Parse(*o.routes.advertiseRoutes)) {
    cfg.AdvertiseRoutes += (cfg.AdvertiseRoutes.empty() ? "" : ",") + route;
  }
  cfg.AcceptRoutes = *o.routes.acceptRoutes;
  // The flag says whether to SNAT and the config field says whether not to, hence the negation.
  cfg.NoSNATSubnetRoutes = !*o.routes.snatSubnetRoutes;

  // An explicit --control-user must resolve or the install fails; otherwise a detected account is
  // used if there is one, and with none the control IDs stay at their defaults.
  if (given.contains("control-user")) {
    auto account = host.LookupControlUser(controlUser);
    if (!account) {
      err << Format("Error: %v\n", account.error());
      return 1;
    }
    cfg.ControlUID = account->uid;
    cfg.ControlGID = account->gid;
    cfg.ControlSID = account->sid;
  } else if (auto account = host.DetectControlUser()) {
    cfg.ControlUID = account->uid;
    cfg.ControlGID = account->gid;
    cfg.ControlSID = account->sid;
  }

  if (host.Installed()) {
    auto installed = host.ReadInstalled();
    if (!installed) {
      err << Format("Error: cannot reuse the installed service settings (%v)\n", installed.error());
      // Elevated yet unreadable points at the stored definition itself; otherwise the advice names
      // how to rerun with privileges.
      if (host.Elevated()) {
        err << "The stored definition is unreadable; run `tavrin uninstall` and install again with full flags.\n";
      } else {
        err << Format("Run it with administrative privileges (%s) so the stored settings (auth key included) can be "
                      "reused.\n",
                      host.ElevationAdvice());
      }
      return 1;
    }
    cfg = service::applyInstalledDefaults(given, cfg, *installed);
  }

  // Checked after the merge, so a reinstall without --authkey can reuse the stored key.
  if (cfg.AuthKey.empty()) {
    err << "Error: --authkey or TAVRIN_AUTH_KEY is required\n";
    return 1;
  }
  // A failed hostname lookup leaves the hostname empty.
  if (cfg.Hostname.empty()) cfg.Hostname = platform::Hostname().value_or("");
  if (cfg.STUNAddr.empty()) cfg.STUNAddr = defaultSTUNAddr(cfg.ServerAddr);
  // The service manager starts it from its own working directory.
  cfg.BinaryPath = binary.empty() ? "" : std::filesystem::absolute(binary).string();
  // Without --binary the running executable is installed.
  if (cfg.BinaryPath.empty()) {
    auto self = platform::CurrentExecutable();
    if (!self) {
      err << Format("Error: cannot locate current tavrin binary: %v\n", self.error());
      return 1;
    }
    cfg.BinaryPath = *self;
  }

  if (auto ok = host.Install(cfg); !ok) {
    err << Format("Error: %v\n", ok.error());
    return 1;
  }
  out << Format("tavrin daemon installed.\nSocket: %s\n", cfg.SocketPath);
  // A SID is reported first; otherwise a UID below 1 gets the root- or administrator-only message,
  // and any other UID is named.
  if (!cfg.ControlSID.empty()) {
    out << Format("Control pipe usable by: %s (and administrators)\n", cfg.ControlSID);
  } else if (cfg.ControlUID < 1) {
    out << (system == "windows"
                ? "Control pipe usable by administrators only: pass --control-user <name> to let the technician's "
                  "account in.\n"
                : "Control socket usable by root only: pass --control-user <name> to let the technician's account "
                  "in.\n");
  } else {
    out << Format("Control socket usable by: uid %d (and root)\n", cfg.ControlUID);
  }
  return 0;
}

int runUninstall(service::ServiceHost& host, std::ostream& out, std::ostream& err) {
  if (auto ok = host.Uninstall(); !ok) {
    err << Format("Error: %v\n", ok.error());
    return 1;
  }
  out << "tavrin daemon uninstalled.\n";
  return 0;
}

int cmdInstall(const Args& args) {
  auto host = SystemServiceHost();
  if (!host) {
    std::cerr << Format("Error: %v\n", host.error());
    return 1;
  }
  return runInstall(args, **host, std::cout, std::cerr);
}

int cmdUninstall(const Args&) {
  auto host = SystemServiceHost();
  if (!host) {
    std::cerr << Format("Error: %v\n", host.error());
    return 1;
  }
  return runUninstall(**host, std::cout, std::cerr);
}

}  // namespace tavrin::cli
