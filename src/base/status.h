// Errors that carry an RPC status code (the gRPC codes), so callers can decide by code
// without depending on the RPC library.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin {

enum class StatusCode : int {
  OK = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "rpc error: code = <Name> desc = <message>", carrying the code.
Error StatusError(StatusCode code, const std::string& message);
// The code of the first status in err's chain: OK for no error, Unknown when none carries one.
StatusCode CodeOf(const Error& err);
// The status message (desc) of the first status in err's chain, or err's message.
std::string StatusMessage(const Error& err);
const char* CodeName(StatusCode code);

// The control plane holds this node for approval (code 7, "pending approval").
bool IsPendingApproval(const Error& err);
// The control plane says the node key expired (code 16, "node key expired").
bool IsNodeKeyExpired(const Error& err);

}  // namespace tavrin
