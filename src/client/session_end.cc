/*
 * Wraps and classifies the errors that end a control session. registrationRefused and deviceFailed
 * tag an error with the address of a private char, so FindTagged can find it anywhere in a wrapped
 * chain. classifySessionEnd checks the two sentinels first, then the tags, and treats anything
 * else as Fatal.
 */
#include "client/session_end.h"

#include "base/format.h"
#include "base/status.h"

namespace tavrin::client {
namespace {
// Only the addresses of these chars matter: each one is a distinct tag handed to Error::Tagged and
// FindTagged.
const char kRefusedTag = 0;
const char kDeviceFailedTag = 0;
}

const Error errKeyExpired = Error::Sentinel("node key expired");
const Error errSessionInvalid = Error::Sentinel("session no longer valid: registering again");

Error registrationRefused(Error err) {
  std::string message = err.message();
  // The message is copied before err is moved into the wrapper, so the wrapper reads exactly as
  // err does.
  return Error::Tagged(std::move(message), std::move(err), &kRefusedTag);
}

Error findRegistrationRefused(const Error& err) { return FindTagged(err, &kRefusedTag); }

Error deviceFailed(Error err) {
  std::string message = Format("WireGuard device failed: %v", err);
  return Error::Tagged(std::move(message), std::move(err), &kDeviceFailedTag);
}

SessionEnd classifySessionEnd(const Error& err) {
  if (!err) return SessionEnd::None;
  // Sentinels are tested before tags, so a refusal that wraps errKeyExpired registers again at
  // once rather than waiting.
  if (Is(err, errKeyExpired) || Is(err, errSessionInvalid)) return SessionEnd::ReRegister;
  if (findRegistrationRefused(err) || FindTagged(err, &kDeviceFailedTag)) return SessionEnd::RetryLater;
  return SessionEnd::Fatal;
}

Error classifyRegisterError(const Error& err, std::string_view explanation) {
  // A TLS or identity problem does not heal by waiting.
  if (!explanation.empty()) return Error(Format("failed to register node: %v\n\n  %s", err, explanation));
  switch (CodeOf(err)) {
    case StatusCode::PermissionDenied:
    case StatusCode::ResourceExhausted:
    case StatusCode::FailedPrecondition:
    case StatusCode::Unauthenticated:
      // %w keeps err in the chain under the refusal tag.
      return registrationRefused(Errorf("failed to register node: %w", err));
    default:
      return Error(Format("failed to register node: %v", err));
  }
}

bool isSessionInvalid(const Error& err) {
  // Unauthenticated alone is not enough: pending approval and an expired node key are excluded,
  // because heartbeatLoop handles those separately.
  return err && !IsPendingApproval(err) && !IsNodeKeyExpired(err) && CodeOf(err) == StatusCode::Unauthenticated;
}

}  // namespace tavrin::client
