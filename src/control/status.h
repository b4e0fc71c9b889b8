// gRPC statuses as our status-carrying errors, so callers decide by code and message
// without touching the RPC library.
#pragma once

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace tavrin::control {

// A null Error for OK, otherwise StatusError with the status's code and message (made printable).
Error FromStatus(const grpc::Status& status);

}  // namespace tavrin::control
