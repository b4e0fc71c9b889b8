// tavrin-server: the control plane a mesh runs against. tavrin-devcontrol is the same program
// with --dev set, the development conveniences on.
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
#include "secret_hash.h"
#include "service.h"
#include "state_import.h"
#include "store.h"
#include "stun_responder.h"

#ifndef TAVRIN_PROGRAM
// Built without a program definition, the binary is tavrin-server with --dev off by default; the
// devcontrol build supplies its own name and default.
#define TAVRIN_PROGRAM "tavrin-server"
#define TAVRIN_DEV_DEFAULT false
#endif

namespace {

using namespace tavrin;
using namespace tavrin::devcontrol;

constexpr const char* kProgram = TAVRIN_PROGRAM;

// The same text serves as the --help output after a help request and as the man page description.
constexpr const char* kAbout = R"about(
Serves tavrin.v1.ControlService over gRPC on TLS with a certificate kept in the data directory
(a self-signed one is created on the first start), the administration API, a STUN responder
and, with --relay-listen, a relay server. The mesh is kept in a SQLite database (--db,
default sqlite:<data>/mesh.db); a state.json that an earlier version left in the data
directory is imported on the first start and then left alone. At startup it prints these
lines on standard output:
  sha256:<64 hex digits>          the server key's pin, for tavrin up --tls-pin
  grpc <host:port>                the bound control address
  admin http://<host:port>        the admin interface (with --dev)
  stun <host:port>                the STUN responder (UDP), for tavrin up --stun
  api https://<host:port>         the administration API (when an administrator key is set)
  relay <host:port>               the relay server (TCP, with --relay-listen), for tavrin up --relay

--dev turns on what only development needs: the loopback admin interface below (and its
admin.token file) and --relay-token-expired. tavrin-devcontrol is this program with --dev.

Admin interface (with --dev; loopback HTTP, JSON replies). Every request carries the header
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
  POST /authkeys?key=<key>                     accept one more pre-auth key (reusable)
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
  POST   /api/v1/authkeys                       body {"reusable":false,"expires_in_seconds":86400}
                                                (both optional): a new pre-auth key, shown
                                                only in this reply
  GET    /metrics                               Prometheus text: nodes, map streams,
                                                registrations, relay connections and bytes,
                                                STUN answers
  GET    /api/v1/health                         {"status":"ok"}, or 503 when the database
                                                does not answer; needs no key
This is what `tavrin node ls | rm | routes` calls. The administrator key and pre-auth keys are
held only as salted hashes.
)about";

// The administrator key kept in path, trimmed; never alongside --admin-key.
Result<std::string> ReadAdminKey(const std::string& path, bool also_given) {
  // Passing both --admin-key and --admin-key-file is an error rather than one silently winning.
  if (also_given) return Fail(std::string("give --admin-key or --admin-key-file, not both"));
  std::ifstream in(path);
  if (!in) return Fail(Format("read the administrator key: cannot open %s", path));
  std::stringstream text;
  text << in.rdbuf();
  std::string key(TrimSpace(text.str()));
  // A file that is empty or only whitespace is rejected, so it can never yield an empty key that
  // would turn the API off.
  if (key.empty()) return Fail(Format("read the administrator key: %s is empty", path));
  return key;
}

// Atomic because the signal handler writes it while Run's loop reads it.
std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// The certificate covers loopback and the listen host, plus any --cert-name.
std::vector<std::string> CertificateNames(const std::string& listen, const std::vector<std::string>& extra) {
  std::vector<std::string> names = {"tavrin-server", "tavrin-devcontrol", "localhost", "127.0.0.1", "::1"};
  auto hp = netip::SplitHostPort(listen);
  std::string host = hp ? hp->first : "";
  if (!host.empty() && host != "0.0.0.0" && host != "::") names.push_back(host);
  names.insert(names.end(), extra.begin(), extra.end());
  std::vector<std::string> unique;
  // Duplicates are dropped while order is kept, so a --cert-name of "localhost" appears only once.
  for (auto& n : names) {
    if (std::ranges::find(unique, n) == unique.end()) unique.push_back(n);
  }
  return unique;
}

// Prints "<program>: <message>" and gives code.
int Refuse(const std::string& message, int code) {
  std::cerr << kProgram << ": " << message << "\n";
  return code;
}

int Run(int argc, char** argv) {
  FlagSet flags(kProgram);
  // Each flag returns a reference to its storage, which Parse fills in; the references are read
  // only after Parse succeeds.
  std::string& listen = flags.String("listen", "127.0.0.1:7443", "gRPC listen address (host:port)");
  std::string& data = flags.String("data", "", "data directory (TLS key and certificate, relay token key, database; "
                                   "default: /var/lib/tavrin-server, with --dev devcontrol-data)");
  flags.HideDefault("data");
  std::string& db = flags.String("db", "", "the mesh's database, sqlite:<path> (default: sqlite:<data>/mesh.db) or postgres://... shared by several servers");
  bool& dev = flags.Bool("dev", TAVRIN_DEV_DEFAULT, "development mode: the loopback admin interface and --relay-token-expired");
  UniqueList& authkeys = flags.List("authkey", "accepted pre-auth key (repeatable)");
  bool& manual = flags.Bool("manual-approval", false, "hold new nodes until an administrator approves them");
  std::string& admin =
      flags.String("admin", "127.0.0.1:0", "admin interface address with --dev, loopback only (empty: off)");
  // The key's default comes from TAVRIN_ADMIN_KEY, and HideDefault keeps that value out of the
  // help text.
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
  bool& persist = flags.Bool("persist", true, "keep the mesh in the database (false: in memory only)");
  std::string& stun_listen =
      flags.String("stun-listen", "", "STUN responder address, UDP (host:port; default: port 3478 of the --listen host)");
  std::string& relay_listen =
      flags.String("relay-listen", "", "relay server address, TCP (host:port; empty: no relay server)");
  bool& relay_expired = flags.Bool("relay-token-expired", false,
                                   "with --dev: issue relay tokens that have already expired (to test how nodes handle them)");
  UniqueList& cert_names = flags.List("cert-name", "extra name for a newly created certificate (repeatable)");
  // _man is checked before Parse so that generating the manual never fails on flag validation.
  std::vector<std::string> args(argv + 1, argv + argc);
  // `_man [FILE]`: the manual page, generated at build time from these options and kAbout.
  if (!args.empty() && args[0] == "_man") {
    ManPage page{.name = kProgram,
                 .section = 8,
                 .version = TAVRIN_VERSION,
                 .summary = "control plane for tavrin meshes",
                 .synopsis = std::string(kProgram) + " [flags]",
                 .description = kAbout,
                 .sections = {{.title = "OPTIONS", .flags = flags.Docs()}}};
    return WriteText(args.size() > 1 ? args[1] : "", RenderMan(page)) ? 0 : 1;
  }
  // Any parse error, including a help request, exits with code 2; only a help request also prints
  // kAbout.
  if (auto parsed = flags.Parse(args); !parsed) {
    if (Is(parsed.error(), ErrHelp)) std::cerr << kAbout;
    return 2;
  }

  if (data.empty()) data = dev ? "devcontrol-data" : "/var/lib/tavrin-server";
  if (!dev && relay_expired) return Refuse("--relay-token-expired needs --dev", 2);
  if (!dev && flags.WasSet("admin")) return Refuse("--admin needs --dev", 2);
  // Outside development mode the admin address is cleared, which turns the loopback interface off
  // and skips creating admin.token.
  if (!dev) admin.clear();

  admin_key = std::string(TrimSpace(admin_key));
  if (!admin_key_file.empty()) {
    // The key file replaces any key already taken from TAVRIN_ADMIN_KEY, but an explicitly set
    // --admin-key makes ReadAdminKey fail.
    auto key = ReadAdminKey(admin_key_file, flags.WasSet("admin-key"));
    if (!key) return Refuse(key.error().message(), 2);
    admin_key = *key;
  }
  // From here on the administrator key exists only as its hash.
  std::string admin_key_hash;
  if (!admin_key.empty()) {
    auto hash = HashSecret(admin_key);
    if (!hash) return Refuse(hash.error().message(), 1);
    admin_key_hash = *hash;
    // The plaintext key is overwritten with zeros before being cleared, so only the salted hash
    // remains for the service and the API.
    std::fill(admin_key.begin(), admin_key.end(), '\0');
    admin_key.clear();
  }

  control::RouteGrpcLog();
  // The admin token is requested only when the loopback interface will run.
  auto identity = LoadOrCreateIdentity(data, CertificateNames(listen, cert_names.values()), !admin.empty());
  if (!identity) return Refuse(identity.error().message(), 1);
  if (authkeys.values().empty()) log::Printf("[devcontrol] no --authkey given: only pre-auth keys created through the administration API are accepted");

  std::unique_ptr<Storage> storage;
  // With --persist=false there is no storage, and the Store receives a null pointer and keeps the
  // mesh in memory only.
  if (persist) {
    auto opened = OpenStorage(db.empty() ? "sqlite:" + (std::filesystem::path(data) / "mesh.db").string() : db);
    if (!opened) return Refuse(opened.error().message(), 1);
    storage = std::move(*opened);
    // Importing runs after the database opens and before the Store loads, so nodes from a leftover
    // state.json are present on the first load.
    if (auto imported = ImportStateFileOnce(*storage, (std::filesystem::path(data) / "state.json").string()); !imported) {
      return Refuse(imported.error().message(), 1);
    }
  }
  Store store({authkeys.values(), manual, storage.get()});
  if (auto loaded = store.Load(); !loaded) return Refuse(loaded.error().message(), 1);
  Metrics metrics;
  ControlService::Options service_options{
      .relay_secret = identity->relay_secret, .admin_key_hash = admin_key_hash, .metrics = &metrics};
  // A negative lifetime makes every issued relay token already expired an hour ago; this is
  // reachable only with --dev, because of the check above.
  if (relay_expired) service_options.relay_token_ttl = -std::chrono::hours(1);
  grpc::SslServerCredentialsOptions tls;
  tls.pem_key_cert_pairs.push_back({identity->tls.key_pem, identity->tls.cert_pem});
  GrpcEndpoint server(store, service_options, tls);
  auto started_grpc = server.Start(listen);
  if (!started_grpc) return Refuse(started_grpc.error().message(), 1);
  const int port = *started_grpc;
  auto hp = netip::SplitHostPort(listen);
  std::string bound = netip::JoinHostPort(hp ? hp->first : "", std::to_string(port));

  std::unique_ptr<AdminServer> admin_server;
  if (!admin.empty()) {
    auto started = AdminServer::Start(store, admin, identity->admin_token);
    if (!started) {
      // A later startup failure shuts down the already started gRPC server right away before the
      // program exits with code 1.
      server.Shutdown(std::chrono::system_clock::now());
      return Refuse(started.error().message(), 1);
    }
    admin_server = std::move(*started);
  }
  std::unique_ptr<AdminServer> api_server;
  if (admin_key_hash.empty()) {
    log::Printf("[devcontrol] no administrator key: the administration API is off");
  } else {
    std::string at = api_listen.empty() ? netip::JoinHostPort(hp ? hp->first : "", "8080") : api_listen;
    auto started = AdminServer::StartAPI(store, metrics, at, admin_key_hash, api_plain ? nullptr : &identity->tls);
    if (!started) {
      server.Shutdown(std::chrono::system_clock::now());
      return Refuse(started.error().message(), 1);
    }
    api_server = std::move(*started);
  }
  auto stun =
      STUNResponder::Start(stun_listen.empty() ? netip::JoinHostPort(hp ? hp->first : "", "3478") : stun_listen, metrics);
  if (!stun) {
    server.Shutdown(std::chrono::system_clock::now());
    return Refuse(stun.error().message(), 1);
  }

  std::unique_ptr<RelayServer> relay;
  if (!relay_listen.empty()) {
    auto started = RelayServer::Start(relay_listen,
                                      {.relay_secret = identity->relay_secret, .store = &store, .metrics = &metrics});
    if (!started) {
      server.Shutdown(std::chrono::system_clock::now());
      return Refuse(started.error().message(), 1);
    }
    relay = std::move(*started);
  }

  log::Printf("[devcontrol] serving tavrin.v1.ControlService on %s (TLS), data in %s%s%s", bound, data,
              manual ? ", manual approval" : "", dev ? ", development mode" : "");
  log::Printf("[devcontrol] server key pin: %s", identity->pin.String());
  // Stdout carries only these machine-readable lines, first the pin and then the gRPC address,
  // while the log gets the prose versions.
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
  // The flush lets a script reading stdout through a pipe see every address line before the server
  // starts waiting.
  std::cout << std::flush;

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  // The 200 ms sleep sets how often Tend checks for a dead gRPC listener and how quickly a signal
  // is noticed.
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.Tend();
  }

  log::Printf("[devcontrol] shutting down");
  // The Store is stopped first, then the other listeners; the gRPC server goes last with a
  // two-second grace period for calls in progress.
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
  // With SIGPIPE ignored, writing to a socket whose peer closed returns an error instead of
  // killing the process.
  tavrin::platform::IgnoreBrokenPipe();
  return Run(argc, argv);
}
