// A Status error as the gRPC status a node sees: the code it carries, and its message.
#pragma once

#include <grpcpp/grpcpp.h>

#include "base/error.h"

namespace tavrin::devcontrol {

grpc::Status ToGrpc(const Error& err);
grpc::Status ToGrpc(const Status& s);

}  // namespace tavrin::devcontrol
