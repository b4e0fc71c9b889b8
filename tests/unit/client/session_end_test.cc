/*
 * Tests how errors are sorted into session outcomes. classifyRegisterError wraps a registration
 * failure, classifySessionEnd maps an error to None, ReRegister, RetryLater or Fatal, and
 * isSessionInvalid picks out rejected sessions. The outcome depends on what an error wraps with
 * %w, not on its text.
 */
#include "client/session_end.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "base/status.h"

namespace tavrin::client {
namespace {

// Four status codes are refusals that are retried later, and the rest are fatal. Both kinds get
// the same message prefix.
TEST(ClassifyRegisterError, RefusalCodesRetryOthersAreFatal) {
  struct Case {
    StatusCode code;
    bool refused;
  } cases[] = {
      {StatusCode::PermissionDenied, true},   {StatusCode::ResourceExhausted, true},
      {StatusCode::FailedPrecondition, true}, {StatusCode::Unauthenticated, true},
      {StatusCode::Unavailable, false},       {StatusCode::InvalidArgument, false},
      {StatusCode::Internal, false},          {StatusCode::Unknown, false},
  };
  for (const auto& c : cases) {
    Error call = StatusError(c.code, "nope");
    Error got = classifyRegisterError(call, "");
    EXPECT_EQ(got.message(), "failed to register node: " + call.message()) << CodeName(c.code);
    EXPECT_EQ(classifySessionEnd(got), c.refused ? SessionEnd::RetryLater : SessionEnd::Fatal) << CodeName(c.code);
    // A refusal keeps the call's status reachable; a fatal error only shows it.
    EXPECT_EQ(Is(got, call), c.refused) << CodeName(c.code);
  }
  // Whatever the message: an expired key at registration is a refusal, not a re-registration.
  Error expired = classifyRegisterError(StatusError(StatusCode::Unauthenticated, "node key expired"), "");
  EXPECT_EQ(classifySessionEnd(expired), SessionEnd::RetryLater);
}

// A non-empty explanation is appended after a blank line and makes the error fatal, even for
// Unauthenticated, which alone would be a refusal.
TEST(ClassifyRegisterError, AnExplainedTLSFailureIsFatal) {
  Error call = StatusError(StatusCode::Unauthenticated, "handshake failed");
  Error got = classifyRegisterError(call, "the server's key does not match --tls-pin");
  EXPECT_EQ(got.message(), "failed to register node: " + call.message() +
                               "\n\n  the server's key does not match --tls-pin");
  EXPECT_EQ(classifySessionEnd(got), SessionEnd::Fatal);
}

// registrationRefused keeps the cause's text and identity. findRegistrationRefused finds it only
// through %w wrapping, since %v keeps only the text.
TEST(RegistrationRefused, CarriesTheMessageAndTheCause) {
  Error cause = Error::Sentinel("denied");
  Error refused = registrationRefused(cause);
  EXPECT_EQ(refused.message(), "denied");
  EXPECT_TRUE(Is(refused, cause));
  Error wrapped = Errorf("session: %w", refused);
  EXPECT_EQ(findRegistrationRefused(wrapped).message(), "denied");
  EXPECT_FALSE(findRegistrationRefused(Errorf("session: %v", refused)));
}

// Depth does not matter: errKeyExpired two %w levels down still means ReRegister.
TEST(ClassifySessionEnd, ByWhatTheErrorWraps) {
  struct Case {
    Error err;
    SessionEnd want;
  } cases[] = {
      {Error(), SessionEnd::None},
      {errKeyExpired, SessionEnd::ReRegister},
      {Errorf("stream: %w", Errorf("heartbeat: %w", errKeyExpired)), SessionEnd::ReRegister},
      {Errorf("stream: %w", errSessionInvalid), SessionEnd::ReRegister},
      {Errorf("stream: %v", errKeyExpired), SessionEnd::Fatal},  // only formatted
      {Error("node key expired"), SessionEnd::Fatal},            // same text, another error
      {Errorf("x: %w", registrationRefused(Error("denied"))), SessionEnd::RetryLater},
      {Error("failed to load state: bad"), SessionEnd::Fatal},
  };
  for (const auto& c : cases) EXPECT_EQ(classifySessionEnd(c.err), c.want) << c.err.message();
}

// Only Unauthenticated counts, and not with the node-key-expired message. A plain error with the
// same word has no status code and is false.
TEST(IsSessionInvalid, OnlyUnauthenticatedThatIsNeitherApprovalNorExpiry) {
  struct Case {
    Error err;
    bool want;
  } cases[] = {
      {Error(), false},
      {StatusError(StatusCode::Unauthenticated, "unknown session"), true},
      {Errorf("heartbeat: %w", StatusError(StatusCode::Unauthenticated, "invalid token")), true},
      {StatusError(StatusCode::Unauthenticated, "node key expired"), false},
      {StatusError(StatusCode::PermissionDenied, "pending approval"), false},
      {StatusError(StatusCode::PermissionDenied, "forbidden"), false},
      {StatusError(StatusCode::Unavailable, "down"), false},
      {Error("unauthenticated"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSessionInvalid(c.err), c.want) << c.err.message();
}

}  // namespace
}  // namespace tavrin::client
