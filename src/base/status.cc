/*
 * Builds errors that carry an RPC status code and reads the code and description back from any
 * error chain. StatusError attaches the code under the address of kStatusTag and keeps the bare
 * message as the cause. CodeOf and StatusMessage find that tagged error with FindTagged. The two
 * Is... checks each pair one code with one phrase in the description.
 */
#include "base/status.h"

#include "base/format.h"

namespace tavrin {

namespace {
// Only this constant's address is used, as the tag that StatusError attaches and FindTagged
// searches for.
const int kStatusTag = 0;

// The bare description travels as the cause of the formatted status error.
Error Desc(const Error& status) { return status.cause(); }
}  // namespace

// Indexed by the enum's value, so the order must follow StatusCode; any value outside 0 to 16 is
// named "Unknown".
const char* CodeName(StatusCode code) {
  static const char* const names[] = {
      "OK",           "Canceled",      "Unknown",           "InvalidArgument",    "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange",   "Unimplemented", "Internal",          "Unavailable",        "DataLoss",
      "Unauthenticated"};
  int i = static_cast<int>(code);
  return i >= 0 && i <= 16 ? names[i] : "Unknown";
}

Error StatusError(StatusCode code, const std::string& message) {
  return Error::Tagged(Format("rpc error: code = %s desc = %s", CodeName(code), message), Error(message),
                       &kStatusTag, static_cast<int>(code));
}

// No error gives OK; a chain without a status gives Unknown.
StatusCode CodeOf(const Error& err) {
  if (!err) return StatusCode::OK;
  Error s = FindTagged(err, &kStatusTag);
  return s ? static_cast<StatusCode>(s.code()) : StatusCode::Unknown;
}

// A status yields the message given to StatusError, without the "rpc error:" prefix.
std::string StatusMessage(const Error& err) {
  Error s = FindTagged(err, &kStatusTag);
  return s ? Desc(s).message() : err.message();
}

// The code and the phrase must both match; code 7 with other text does not count.
bool IsPendingApproval(const Error& err) {
  return CodeOf(err) == StatusCode::PermissionDenied && StatusMessage(err).find("pending approval") != std::string::npos;
}

bool IsNodeKeyExpired(const Error& err) {
  return CodeOf(err) == StatusCode::Unauthenticated && StatusMessage(err).find("node key expired") != std::string::npos;
}

}  // namespace tavrin
