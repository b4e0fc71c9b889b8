#include "control/grpc_log.h"

#include <grpc/support/log.h>

#include <mutex>

#include "base/log.h"

namespace tavrin::control {
namespace {

void Forward(gpr_log_func_args* args) {
  log::Printf("[grpc] %s", args->message ? args->message : "");
}

}  // namespace

void RouteGrpcLog() {
  static std::once_flag once;
  std::call_once(once, [] { gpr_set_log_function(&Forward); });
}

}  // namespace tavrin::control
