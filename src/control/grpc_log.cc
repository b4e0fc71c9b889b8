/*
 * Sends gRPC's diagnostics through the standard log with a "[grpc]" prefix, hooked in once, then
 * hands each message to an optional watcher kept under a mutex.
 */
#include "control/grpc_log.h"

#include <grpc/support/log.h>

#include <mutex>

#include "base/log.h"

namespace tavrin::control {
namespace {

std::mutex watcherMu;
std::function<void(std::string_view)> watcher;  // guarded by watcherMu

void Forward(gpr_log_func_args* args) {
  std::string_view message = args->message ? args->message : "";
  log::Printf("[grpc] %s", message);
  // Copied under the lock and called outside it, so a watcher that replaces itself cannot
  // deadlock.
  std::function<void(std::string_view)> w;
  {
    std::lock_guard lock(watcherMu);
    w = watcher;
  }
  if (w) w(message);
}

}  // namespace

void RouteGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&Forward); });
}

void WatchGrpcLog(std::function<void(std::string_view message)> w) {
  std::lock_guard lock(watcherMu);
  watcher = std::move(w);
}

}  // namespace tavrin::control
