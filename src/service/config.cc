/*
 * Turns a Config into what the service stores: default state directory and socket per system, a
 * filled-in copy, the `up` argument words, and the checks run before anything is written.
 * validateConfig refuses an empty state directory or socket path, and WithDefaults fills both for
 * the three known systems, so a Config normally passes through WithDefaults before validateConfig.
 * Args produces the words that configFromService parses back into a Config.
 */
#include "service/config.h"

#include "base/format.h"
#include "base/strings.h"
#include "client/settings.h"
#include "routes/routes.h"
#include "service/auth_key_file.h"

namespace tavrin::service {

std::string DefaultStateDir(const std::string& system) {
  // The Windows state directory follows the ProgramData setting of the calling process rather than
  // a fixed drive.
  if (system == "windows") return windowsProgramData() + R"(\tavrin)";
  if (system == "linux") return "/var/lib/tavrin";
  if (system == "darwin") return "/Library/Application Support/tavrin";
  return "";
}

std::string DefaultSocketPath(const std::string& system) {
  if (system == "windows") return R"(\\.\pipe\ProtectedPrefix\Administrators\tavrin\control)";
  if (system == "linux") return "/run/tavrin/tavrin.sock";
  if (system == "darwin") return "/var/run/tavrin/tavrin.sock";
  return "";
}

Config Config::WithDefaults(const std::string& system) const {
  Config out = *this;
  if (out.StateDir.empty()) out.StateDir = DefaultStateDir(system);
  if (out.SocketPath.empty()) out.SocketPath = DefaultSocketPath(system);
  // Trimmed here so that "  " counts as no update URL in Args and in validateConfig.
  out.UpdateURL = std::string(TrimSpace(out.UpdateURL));
  return out;
}

std::vector<std::string> Config::Args() const {
  // The server word is written even when ServerAddr is empty. For example, BinaryPath
  // "/usr/bin/tavrin", ServerAddr "s:443", MTU 1280 and the other fields at their defaults give
  // {"/usr/bin/tavrin", "up", "--server=s:443", "--mtu=1280"}.
  std::vector<std::string> words{BinaryPath, "up", "--server=" + ServerAddr};
  auto text = [&](const char* name, const std::string& value) {
    if (!value.empty()) words.push_back(Format("--%s=%s", name, value));
  };
  auto number = [&](const char* name, int64_t value) {
    if (value != 0) words.push_back(Format("--%s=%d", name, value));
  };
  auto flag = [&](const char* word, bool on) {
    if (on) words.push_back(word);
  };
  text("hostname", Hostname);
  text("interface", InterfaceName);
  number("port", ListenPort);
  number("mtu", MTU);
  text("stun", STUNAddr);
  text("relay", RelayAddr);
  // The daemon's default is to accept DNS, so only the off case needs a word.
  flag("--accept-dns=false", !AcceptDNS);
  text("dns-domain", DNSDomain);
  // UpdateURLSet keeps an explicit "--update-url=" with no value, so that parsing it back still
  // records that the option was given.
  if (UpdateURLSet || !UpdateURL.empty()) words.push_back("--update-url=" + UpdateURL);
  text("tls-pin", TLSPin);
  text("tls-ca", TLSCA);
  flag("--tls-system", TLSSystem);
  text("tls-server-name", TLSServerName);
  text("advertise-routes", AdvertiseRoutes);
  flag("--accept-routes", AcceptRoutes);
  // Written only when SNAT is off, because configFromService reads a missing word as SNAT on.
  flag("--snat-subnet-routes=false", NoSNATSubnetRoutes);
  return words;
}

Status validateConfig(const Config& cfg) {
  if (cfg.BinaryPath.empty()) return Fail(std::string("binary path is required"));
  if (cfg.ServerAddr.empty()) return Fail(std::string("server address is required"));
  if (cfg.AuthKey.empty()) return Fail(std::string("auth key is required"));
  if (cfg.StateDir.empty()) return Fail(std::string("state dir is required"));
  if (cfg.SocketPath.empty()) return Fail(std::string("socket path is required"));
  // An MTU of 0 means unset, and ValidateMTU is not asked about it.
  if (cfg.MTU != 0) {
    if (auto ok = client::ValidateMTU(cfg.MTU); !ok) return ok;
  }
  if (auto url = client::NormalizeUpdateURL(cfg.UpdateURL); !url) return Fail(url.error());
  // An empty AdvertiseRoutes is still parsed and validated, so any rejection of an empty list
  // comes from the routes code.
  if (auto checked = routes::Validate(routes::Parse(cfg.AdvertiseRoutes)); !checked) {
    return Fail(Errorf("advertise-routes: %w", checked.error()));
  }
  return {};
}

}  // namespace tavrin::service
