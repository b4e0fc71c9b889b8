/*
 * Converts between a Config and an installed service's stored form. In one direction it renders
 * the argument words and "NAME=value" environment entries. In the other it splits stored entries
 * into a map and rebuilds a Config from the words, the environment and the auth key file. The
 * Windows functions wrap both directions around the Windows command-line quoting, and
 * RenderWindowsService applies the Windows defaults and validation first. Environment values read
 * back go through env_values, so edited or malformed entries become unset values.
 */
#include "service/stored_service.h"

#include <sstream>

#include "base/flags.h"
#include "base/format.h"
#include "service/auth_key_file.h"
#include "service/env_values.h"
#include "service/windows_command_line.h"

namespace tavrin::service {
namespace {

// The current name's value, or the older name's when the current one is missing or empty.
std::string Lookup(const Environment& env, const std::string& name, const std::string& older = "") {
  // A current name holding an empty value falls through to the older name, so "TAVRIN_STATE_DIR="
  // next to a valid older entry yields the older value.
  if (auto it = env.find(name); it != env.end() && !it->second.empty()) return it->second;
  if (older.empty()) return "";
  auto it = env.find(older);
  return it == env.end() ? "" : it->second;
}

}  // namespace

std::vector<std::string> serviceEnvironment(const Config& cfg, const std::string& system) {
  // The state directory and socket always come first, even when empty, and the auth key is never
  // put into the environment.
  std::vector<std::string> env{"TAVRIN_STATE_DIR=" + cfg.StateDir, "TAVRIN_SOCKET_PATH=" + cfg.SocketPath};
  if (system == "windows") {
    if (!cfg.ControlSID.empty()) env.push_back("TAVRIN_CONTROL_SID=" + cfg.ControlSID);
  } else if (cfg.ControlUID > 0) {
    env.push_back(Format("TAVRIN_CONTROL_UID=%d", cfg.ControlUID));
    env.push_back(Format("TAVRIN_CONTROL_GID=%d", cfg.ControlGID));
  }
  return env;
}

Result<Environment> parseServiceEnvironment(const std::vector<std::string>& entries) {
  Environment env;
  for (const auto& entry : entries) {
    size_t eq = entry.find('=');
    // An entry with no "=" or with an empty name ("=x") fails the whole parse. "A=" is accepted
    // and gives A an empty value.
    if (eq == std::string::npos || eq == 0) return Fail(std::string("parse service environment: malformed entry"));
    // A duplicate name keeps its last value: {"A=1", "A=2"} gives A="2".
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

Result<Config> configFromService(const std::vector<std::string>& words, const Environment& env,
                                 const std::string& authKeyFile) {
  // Rejects any stored command whose second word is not "up" before looking at the environment.
  if (words.size() < 2 || words[1] != "up") return Fail(std::string("service command does not invoke tavrin up"));
  Config cfg;
  cfg.BinaryPath = words[0];
  cfg.StateDir = Lookup(env, "TAVRIN_STATE_DIR", "ZOLEN_STATE_DIR");
  cfg.SocketPath = Lookup(env, "TAVRIN_SOCKET_PATH", "ZOLEN_SOCKET_PATH");
  cfg.AuthKey = Lookup(env, "TAVRIN_AUTH_KEY", "ZOLEN_AUTH_KEY");
  // An edited or malformed ID reads as 0, which means no control account.
  cfg.ControlUID = atoiOrZero(Lookup(env, "TAVRIN_CONTROL_UID"));
  cfg.ControlGID = atoiOrZero(Lookup(env, "TAVRIN_CONTROL_GID"));
  cfg.ControlSID = sidOrEmpty(Lookup(env, "TAVRIN_CONTROL_SID"));
  // Order of sources: the environment, then the key file. --authkey on the command line is
  // consulted last, once the flags are parsed.
  if (cfg.AuthKey.empty()) cfg.AuthKey = ReadAuthKeyFrom(authKeyFile);

  FlagSet fs("tavrin service");
  // Flag-parsing messages are written into a discarded buffer; only the returned error reports a
  // problem.
  std::ostringstream discard;
  fs.SetOutput(discard);
  // Held apart from cfg.AuthKey so that a key from the environment or the file is not overwritten
  // by the parse.
  auto& authkey = fs.String("authkey", "", "");
  fs.StringVar(&cfg.ServerAddr, "server", "", "");
  fs.StringVar(&cfg.Hostname, "hostname", "", "");
  fs.StringVar(&cfg.InterfaceName, "interface", "", "");
  fs.StringVar(&cfg.STUNAddr, "stun", "", "");
  fs.StringVar(&cfg.RelayAddr, "relay", "", "");
  fs.StringVar(&cfg.DNSDomain, "dns-domain", "", "");
  fs.StringVar(&cfg.UpdateURL, "update-url", "", "");
  fs.StringVar(&cfg.TLSCA, "tls-ca", "", "");
  fs.StringVar(&cfg.TLSServerName, "tls-server-name", "", "");
  fs.StringVar(&cfg.AdvertiseRoutes, "advertise-routes", "", "");
  fs.IntVar(&cfg.ListenPort, "port", 0, "");
  fs.IntVar(&cfg.MTU, "mtu", 0, "");
  fs.BoolVar(&cfg.AcceptDNS, "accept-dns", true, "");
  fs.BoolVar(&cfg.TLSSystem, "tls-system", false, "");
  fs.BoolVar(&cfg.AcceptRoutes, "accept-routes", false, "");
  // The stored command only writes "--snat-subnet-routes=false", so the flag defaults to true and
  // is inverted into NoSNATSubnetRoutes.
  auto& snat = fs.Bool("snat-subnet-routes", true, "");
  // Collects the --tls-pin values, and pins.String() joins them into TLSPin below.
  auto& pins = fs.List("tls-pin", "");
  if (auto ok = fs.Parse(std::vector<std::string>(words.begin() + 2, words.end())); !ok) {
    return Fail(Errorf("parse service args: %w", ok.error()));
  }
  cfg.NoSNATSubnetRoutes = !snat;
  // Records whether --update-url appeared at all, which keeps an explicit empty URL apart from an
  // absent one.
  cfg.UpdateURLSet = fs.WasSet("update-url");
  cfg.TLSPin = pins.String();
  if (cfg.AuthKey.empty()) cfg.AuthKey = authkey;
  return cfg;
}

Result<WindowsServiceDefinition> RenderWindowsService(const Config& in) {
  Config cfg = in.WithDefaults("windows");
  if (auto ok = validateConfig(cfg); !ok) return Fail(ok.error());
  // Validation runs on the completed Config before anything is rendered, so an invalid Config
  // produces no definition.
  return WindowsServiceDefinition{windowsCommandLine(cfg.Args()), serviceEnvironment(cfg, "windows")};
}

Result<Config> ParseWindowsService(const std::string& commandLine, const std::vector<std::string>& environment,
                                   const std::string& authKeyFile) {
  auto env = parseServiceEnvironment(environment);
  if (!env) return Fail(env.error());
  return configFromService(splitWindowsCommandLine(commandLine), *env, authKeyFile);
}

}  // namespace tavrin::service
