/*
 * Works out the default auth key and defines the options that up and install share on one FlagSet,
 * binding each to a ConnectionOptions field; the route options come from routeFlags and are kept
 * in o.routes. The order of definition is the order --help and the generated documentation list
 * them in.
 */
#include "cli/connection_options.h"

#include "base/env.h"
#include "client/daemon_config.h"
#include "service/auth_key_file.h"

namespace tavrin::cli {

std::string defaultAuthKey(const std::string& keyFile) {
  std::string key = envDefault("TAVRIN_AUTH_KEY", "");
  // An empty or unset TAVRIN_AUTH_KEY falls back to the key file; the result becomes the --authkey
  // default, so it is read before any argument is parsed.
  return key.empty() ? service::ReadAuthKeyFrom(keyFile) : key;
}

void defineConnectionOptions(FlagSet& fs, ConnectionOptions& o, const std::string& authDefault) {
  fs.StringVar(&o.server, "server", "localhost:50051", "Coordination server address");
  fs.StringVar(&o.authkey, "authkey", authDefault, "Pre-authentication key");
  // Keeps the key, which may come from the environment or the key file, out of the --help listing.
  fs.HideDefault("authkey");
  fs.StringVar(&o.hostname, "hostname", "", "Override hostname (default: system hostname)");
  fs.StringVar(&o.interface, "interface", "tavrin0", "TUN interface name");
  fs.IntVar(&o.port, "port", client::kDefaultListenPort, "UDP port for WireGuard");
  fs.IntVar(&o.mtu, "mtu", client::kDefaultMTU, "WireGuard interface MTU (default: 1420, jumbo: 8920)");
  // Left empty here; install fills an empty value from the server address through defaultSTUNAddr.
  fs.StringVar(&o.stun, "stun", "", "STUN server for NAT discovery (default: the coordination server on port 3478)");
  fs.StringVar(&o.relay, "relay", "", "DERP relay used when no direct path exists");
  fs.BoolVar(&o.acceptDNS, "accept-dns", true, "Point the system resolver at MagicDNS so peer names work everywhere");
  fs.StringVar(&o.dnsDomain, "dns-domain", "mesh.internal", "Suffix mesh hostnames live under");
  fs.StringVar(&o.updateURL, "update-url", TAVRIN_DEFAULT_UPDATE_URL,
               "HTTPS release metadata endpoint (empty disables checks)");
  // PinList accumulates the values, so the flag may be repeated or hold several comma-separated
  // pins.
  fs.Var(o.pins, "tls-pin",
         "Server key fingerprint, sha256:… as printed by tavrin-server at startup (repeat or comma-separate to "
         "accept several during a key rotation)");
  fs.StringVar(&o.tlsCA, "tls-ca", "", "PEM bundle to verify the server's certificate chain against");
  fs.BoolVar(&o.tlsSystem, "tls-system", false,
             "Verify the server against the system root store (needs a publicly trusted certificate)");
  fs.StringVar(&o.tlsServerName, "tls-server-name", "",
               "Name to verify the certificate against, when it differs from the dialled address");
  o.routes = routeFlags(fs);
}

}  // namespace tavrin::cli
