// The control service's gRPC listener. gRPC (1.51) gives a listening port up for good when one
// accept fails, as it does while the process is out of descriptors, and tells only its log:
// clients would then queue in a backlog nobody takes from. The endpoint watches for that and
// serves the port again from a fresh server, started beside the dead one before that one goes
// (the port is shared for the moment), retried with a growing pause while it cannot start.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "base/accept_backoff.h"
#include "base/error.h"
#include "service.h"

namespace tavrin::devcontrol {

class GrpcEndpoint {
 public:
  GrpcEndpoint(Store& store, ControlService::Options options, grpc::SslServerCredentialsOptions tls);
  ~GrpcEndpoint();
  GrpcEndpoint(const GrpcEndpoint&) = delete;
  GrpcEndpoint& operator=(const GrpcEndpoint&) = delete;

  // Listens on listen (host:port; port 0 picks one); the bound port.
  Result<int> Start(const std::string& listen);
  // Serves the port again if its listener gave up; call now and then from one thread.
  void Tend();
  void Shutdown(std::chrono::system_clock::time_point deadline);

 private:
  struct Server {
    std::unique_ptr<ControlService> service;  // one per server: gRPC ties a service to one
    std::unique_ptr<grpc::Server> server;
  };
  Result<Server> build(const std::string& at, int* port);

  Store& store_;
  const ControlService::Options options_;
  const grpc::SslServerCredentialsOptions tls_;
  std::string bound_;
  Server current_;
  std::atomic<bool> failed_{false};
  // Tend's state: a listener gave up and its successor is not serving yet; when to try.
  bool reviving_ = false;
  AcceptBackoff backoff_{"[devcontrol] grpc:"};
  std::chrono::steady_clock::time_point nextTry_;
};

}  // namespace tavrin::devcontrol
