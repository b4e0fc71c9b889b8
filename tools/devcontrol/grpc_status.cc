#include "grpc_status.h"

#include "base/status.h"

namespace tavrin::devcontrol {

// Casts the StatusCode value straight to grpc::StatusCode, so the two enums must share numeric
// values; a null error gives OK.
grpc::Status ToGrpc(const Error& err) {
  if (!err) return grpc::Status::OK;
  StatusCode code = CodeOf(err);
  return grpc::Status(static_cast<grpc::StatusCode>(code), StatusMessage(err));
}

grpc::Status ToGrpc(const Status& s) { return ToGrpc(ErrOf(s)); }

}  // namespace tavrin::devcontrol
