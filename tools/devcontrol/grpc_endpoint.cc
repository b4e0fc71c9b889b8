/*
 * Owns the control service's gRPC server and replaces it when gRPC's log reports a failed accept.
 * The log watcher sets failed_; Tend, called periodically from one thread, sees the flag, starts a
 * backoff, and rebuilds a server on the same bound address. Once the new server runs, it swaps it
 * in and shuts the old one down. Each server gets its own ControlService built from the same Store
 * and options.
 */
#include "grpc_endpoint.h"

#include "base/catching.h"
#include "base/format.h"
#include "base/log.h"
#include "base/netip.h"
#include "control/grpc_log.h"

namespace tavrin::devcontrol {

GrpcEndpoint::GrpcEndpoint(Store& store, ControlService::Options options, grpc::SslServerCredentialsOptions tls)
    : store_(store), options_(std::move(options)), tls_(std::move(tls)) {
  control::RouteGrpcLog();
  // The watcher keeps a pointer to this endpoint, so the destructor removes it with
  // WatchGrpcLog(nullptr) before the endpoint goes away.
  control::WatchGrpcLog([this](std::string_view message) {
    if (message.starts_with("Failed accept4")) failed_ = true;
  });
}

GrpcEndpoint::~GrpcEndpoint() { control::WatchGrpcLog(nullptr); }

Result<GrpcEndpoint::Server> GrpcEndpoint::build(const std::string& at, int* port) {
  // Catching turns exceptions thrown while building into an error Result.
  auto built = Catching([&]() -> Result<Server> {
    Server s{std::make_unique<ControlService>(store_, options_), nullptr};
    grpc::ServerBuilder builder;
    builder.AddListeningPort(at, grpc::SslServerCredentials(tls_), port);
    builder.RegisterService(s.service.get());
    s.server = builder.BuildAndStart();
    // gRPC leaves the selected port at 0 when it could not bind, so that case counts as a failure
    // even if a server object was returned.
    if (!s.server || *port == 0) return Fail(Format("cannot listen on %s", at));
    return s;
  });
  if (!built) return Fail(built.error());
  return std::move(*built);
}

Result<int> GrpcEndpoint::Start(const std::string& listen) {
  int port = 0;
  auto s = build(listen, &port);
  if (!s) return Fail(s.error());
  current_ = std::move(*s);
  auto hp = netip::SplitHostPort(listen);
  // The bound address keeps the requested host but records the port actually chosen, so a revival
  // rebinds that same port even when listen asked for port 0.
  bound_ = netip::JoinHostPort(hp ? hp->first : "", std::to_string(port));
  return port;
}

void GrpcEndpoint::Tend() {
  if (!current_.server) return;
  const auto now = std::chrono::steady_clock::now();
  // exchange clears the flag while reading it, so a failure logged during a revival does not start
  // a second one.
  if (failed_.exchange(false) && !reviving_) {
    reviving_ = true;
    nextTry_ = now + backoff_.Failed(Format("listener on %s gave up", bound_));
  }
  if (!reviving_) {
    // The episode ends once a fresh listener has kept accepting for a while.
    backoff_.Succeeded();
    return;
  }
  if (now < nextTry_) return;
  int port = 0;
  auto fresh = build(bound_, &port);
  if (!fresh) {
    nextTry_ = now + backoff_.Failed(fresh.error().message());
    return;
  }
  reviving_ = false;
  // The fresh server is already listening before the old one is shut down, so the port always has
  // a server.
  Server old = std::exchange(current_, std::move(*fresh));
  // Its calls end with it; their clients call again, on the fresh server.
  old.server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
}

void GrpcEndpoint::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (current_.server) current_.server->Shutdown(deadline);
}

}  // namespace tavrin::devcontrol
