// tavrin-devcontrol: a development control plane to run a small mesh against.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "admin_http.h"
#include "base/env.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/log.h"
#include "base/manpage.h"
#include "base/netip.h"
#include "base/strings.h"
#include "control/grpc_log.h"
#include "grpc_endpoint.h"
#include "identity.h"
#include "platform/broken_pipe.h"
#include "relay_server.h"
#include "service.h"
#include "store.h"
#include "stun_responder.h"

namespace {

using namespace tavrin;
using namespace tavrin::devcontrol;

constexpr const char* kAbout = R"about(
tavrin-devcontrol serves tavrin.v1.ControlService over gRPC on TLS with a self-signed
certificate kept in the data directory. At startup it prints these lines on standard output:
  sha256:<64 hex digits>          the server key's pin, for tavrin up --tls-pin
  grpc <host:port>                the bound control address
  admin http://<host:port>        the admin interface (when enabled)
  stun <host:port>                the STUN responder (UDP), for tavrin up --stun
  api https://<host:port>         the administration API (when an administrator key is set)
  relay <host:port>               the relay server (TCP, with --relay-listen), for tavrin up --relay

Admin interface (loopback HTTP, JSON replies). Every request carries the header
"Authorization: Bearer <token>" with the token kept in <data>/admin.token (mode 0600).
<node> is a node id, host name, node key or mesh address:
  GET  /nodes                                  every node
  POST /approve?node=<node>                    approve a node held by --manual-approval
  POST /expire?node=<node>                     expire its key (calls fail: 16 "node key expired")
  POST /revoke?node=<node>                     forget its session (calls fail with code 16)
  POST /delete?node=<node>                     remove it from the mesh
  POST /routes?node=<node>&routes=<p1,p2>      approve advertised routes (empty: none)
  POST /relay-access?node=<node>&value=<v>     enabled, restricted, unavailable or unspecified
  POST /policy   body {"enforced":true,"rules":[{"src_ips":["100.64.0.0/10"],
                 "dst_ports":[{"net":"100.64.0.1/32","port_start":22,"port_end":22}]}]}
  POST /authkeys?key=<key>                     accept one more pre-auth key
Example:
  curl -s -X POST -H "Authorization: Bearer $(cat <data>/admin.token)" \
       'http://127.0.0.1:<admin port>/approve?node=laptop'

Administration API (HTTPS with the certificate of the gRPC endpoint, so the same pin verifies
it; served only with --admin-key, --admin-key-file or TAVRIN_ADMIN_KEY; every request carries
"Authorization: Bearer <administrator key>"; ?mesh= may name the one mesh, "default"):
  GET    /api/v1/nodes                          every node
  DELETE /api/v1/nodes/<id>                     remove a node (its session ends)
  POST   /api/v1/nodes/<id>/routes/approve      body {"routes":["10.0.0.0/24"]}
  POST   /api/v1/nodes/<id>/routes/reject       withdraw the approval of routes
This is what `tavrin node ls | rm | routes` calls.
)about";

// The administrator key kept in path, trimmed; never alongside --admin-key.
Result<std::string> ReadAdminKey(const std::string& path, bool also_given) {
  if (also_given) return Fail(std::string("give --admin-key or --admin-key-file, not both"));
  std::ifstream in(path);
  if (!in) return Fail(Format("read the administrator key: cannot open %s", path));
  std::stringstream text;
  text << in.rdbuf();
  std::string key(TrimSpace(text.str()));
  if (key.empty()) return Fail(Format("read the administrator key: %s is empty", path));
  return key;
}

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// The certificate covers loopback and the listen host, plus any --cert-name.
std::vector<std::string> CertificateNames(const std::string& listen, const std::vector<std::string>& extra) {
  std::vector<std::string> names = {"tavrin-devcontrol", "localhost", "127.0.0.1", "::1"};
  auto hp = netip::SplitHostPort(listen);
  std::string host = hp ? hp->first : "";
  if (!host.empty() && host != "0.0.0.0" && host != "::") names.push_back(host);
  names.insert(names.end(), extra.begin(), extra.end());
  std::vector<std::string> unique;
  for (auto& n : names) {
    if (std::ranges::find(unique, n) == unique.end()) unique.push_back(n);
  }
  return unique;
}

int Run(int argc, char** argv) {
  FlagSet flags("tavrin-devcontrol");
  std::string& listen = flags.String("listen", "127.0.0.1:7443", "gRPC listen address (host:port)");
  std::string& data = flags.String("data", "devcontrol-data", "data directory (TLS key and certificate, state.json)");
  UniqueList& authkeys = flags.List("authkey", "accepted pre-auth key (repeatable)");
  bool& manual = flags.Bool("manual-approval", false, "hold new nodes until approved through the admin interface");
  std::string& admin = flags.String("admin", "127.0.0.1:0", "admin interface address, loopback only (empty: off)");
  std::string& admin_key = flags.String("admin-key", envDefault("TAVRIN_ADMIN_KEY", ""),
                                       "administrator key for the administration API and the gRPC administration calls "
                                       "(or TAVRIN_ADMIN_KEY)");
  flags.HideDefault("admin-key");
  std::string& admin_key_file =
      flags.String("admin-key-file", "", "file holding the administrator key (instead of --admin-key)");
  std::string& api_listen = flags.String(
      "api-listen", "", "administration API address (host:port; default: port 8080 of the --listen host)");
  bool& api_plain = flags.Bool("api-plain-http", false,
                               "serve the administration API without TLS (only behind a proxy that adds it)");
  bool& persist = flags.Bool("persist", true, "save the mesh to state.json in the data directory");
  std::string& stun_listen =
      flags.String("stun-listen", "", "STUN responder address, UDP (host:port; default: port 3478 of the --listen host)");
  std::string& relay_listen =
      flags.String("relay-listen", "", "relay server address, TCP (host:port; empty: no relay server)");
  bool& relay_expired = flags.Bool("relay-token-expired", false,
                                   "issue relay tokens that have already expired (to test how nodes handle them)");
  UniqueList& cert_names = flags.List("cert-name", "extra name for a newly created certificate (repeatable)");
  std::vector<std::string> args(argv + 1, argv + argc);
  // `_man [FILE]`: the manual page, generated at build time from these options and kAbout.
  if (!args.empty() && args[0] == "_man") {
    ManPage page{.name = "tavrin-devcontrol",
                 .section = 8,
                 .version = TAVRIN_VERSION,
                 .summary = "development control plane for tavrin",
                 .synopsis = "tavrin-devcontrol [flags]",
                 .description = kAbout,
                 .sections = {{.title = "OPTIONS", .flags = flags.Docs()}}};
    return WriteText(args.size() > 1 ? args[1] : "", RenderMan(page)) ? 0 : 1;
  }
  if (auto parsed = flags.Parse(args); !parsed) {
    if (Is(parsed.error(), ErrHelp)) std::cerr << kAbout;
    return 2;
  }

  admin_key = std::string(TrimSpace(admin_key));
  if (!admin_key_file.empty()) {
    auto key = ReadAdminKey(admin_key_file, flags.WasSet("admin-key"));
    if (!key) {
      std::cerr << "tavrin-devcontrol: " << key.error().message() << "\n";
      return 2;
    }
    admin_key = *key;
  }

  control::RouteGrpcLog();
  auto identity = LoadOrCreateIdentity(data, CertificateNames(listen, cert_names.values()));
  if (!identity) {
    std::cerr << "tavrin-devcontrol: " << identity.error().message() << "\n";
    return 1;
  }
  if (authkeys.values().empty()) log::Printf("[devcontrol] no --authkey given: every registration will be refused");

  Store store({authkeys.values(), manual, persist ? (std::filesystem::path(data) / "state.json").string() : ""});
  if (auto loaded = store.Load(); !loaded) {
    std::cerr << "tavrin-devcontrol: " << loaded.error().message() << "\n";
    return 1;
  }
  ControlService::Options service_options{.relay_secret = identity->relay_secret, .admin_key = admin_key};
  if (relay_expired) service_options.relay_token_ttl = -std::chrono::hours(1);
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({identity->tls.key_pem, identity->tls.cert_pem});
  GrpcEndpoint server(store, service_options, tls);
  auto started_grpc = server.Start(listen);
  if (!started_grpc) {
    std::cerr << "tavrin-devcontrol: " << started_grpc.error().message() << "\n";
    return 1;
  }
  const int port = *started_grpc;
  auto hp = netip::SplitHostPort(listen);
  std::string bound = netip::JoinHostPort(hp ? hp->first : "", std::to_string(port));

  std::unique_ptr<AdminServer> admin_server;
  if (!admin.empty()) {
    auto started = AdminServer::Start(store, admin, identity->admin_token);
    if (!started) {
      std::cerr << "tavrin-devcontrol: " << started.error().message() << "\n";
      server.Shutdown(std::chrono::system_clock::now());
      return 1;
    }
    admin_server = std::move(*started);
  }
  std::unique_ptr<AdminServer> api_server;
  if (admin_key.empty()) {
    log::Printf("[devcontrol] no administrator key: the administration API is off");
  } else {
    std::string at = api_listen.empty() ? netip::JoinHostPort(hp ? hp->first : "", "8080") : api_listen;
    auto started = AdminServer::StartAPI(store, at, admin_key, api_plain ? nullptr : &identity->tls);
    if (!started) {
      std::cerr << "tavrin-devcontrol: " << started.error().message() << "\n";
      server.Shutdown(std::chrono::system_clock::now());
      return 1;
    }
    api_server = std::move(*started);
  }
  auto stun = STUNResponder::Start(stun_listen.empty() ? netip::JoinHostPort(hp ? hp->first : "", "3478") : stun_listen);
  if (!stun) {
    std::cerr << "tavrin-devcontrol: " << stun.error().message() << "\n";
    server.Shutdown(std::chrono::system_clock::now());
    return 1;
  }

  std::unique_ptr<RelayServer> relay;
  if (!relay_listen.empty()) {
    auto started = RelayServer::Start(relay_listen, {.relay_secret = identity->relay_secret, .store = &store});
    if (!started) {
      std::cerr << "tavrin-devcontrol: " << started.error().message() << "\n";
      server.Shutdown(std::chrono::system_clock::now());
      return 1;
    }
    relay = std::move(*started);
  }

  log::Printf("[devcontrol] serving tavrin.v1.ControlService on %s (TLS), data in %s%s", bound, data,
              manual ? ", manual approval" : "");
  log::Printf("[devcontrol] server key pin: %s", identity->pin.String());
  std::cout << identity->pin.String() << "\n" << "grpc " << bound << "\n";
  if (admin_server) {
    log::Printf("[devcontrol] admin interface on http://%s", admin_server->address());
    std::cout << "admin http://" << admin_server->address() << "\n";
  }
  log::Printf("[devcontrol] STUN responder on %s (UDP)", (*stun)->address());
  std::cout << "stun " << (*stun)->address() << "\n";
  if (api_server) {
    std::string url = Format("%s://%s", api_plain ? "http" : "https", api_server->address());
    log::Printf("[devcontrol] administration API on %s", url);
    std::cout << "api " << url << "\n";
  }
  if (relay) {
    log::Printf("[devcontrol] relay server on %s (TCP)%s", relay->address(),
                relay_expired ? ", issuing expired relay tokens" : "");
    std::cout << "relay " << relay->address() << "\n";
  }
  std::cout << std::flush;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Tend();
  }

  log::Printf("[devcontrol] shutting down");
  store.Stop();
  admin_server.reset();
  api_server.reset();
  stun->reset();
  relay.reset();
  server.Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tavrin::platform::IgnoreBrokenPipe();
  return Run(argc, argv);
}
