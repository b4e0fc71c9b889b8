// How a control session ended, and what the run loop does about it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace tavrin::client {

// "node key expired": the session ends and the node registers again at once.
extern const Error errKeyExpired;
// "session no longer valid: registering again"
extern const Error errSessionInvalid;

// Marks a registration the control plane refused for a reason that may pass; its message is
// err's and err stays reachable through it.
Error registrationRefused(Error err);
// The registrationRefused in err's chain, or a null Error.
Error findRegistrationRefused(const Error& err);

// Marks a session ended by its WireGuard device breaking (its TUN device or socket): "WireGuard
// device failed: <err>", err reachable through it. A new session builds a new device, so it is
// retried later as a refused registration is.
Error deviceFailed(Error err);

enum class SessionEnd {
  None,        // no error: the user disconnected; pause
  ReRegister,  // expired key or forgotten session: register again at once
  RetryLater,  // refused registration or failed device: wait and try again
  Fatal,       // anything else: Run gives up with the error
};

SessionEnd classifySessionEnd(const Error& err);

// A failed registration call as Run should see it. explanation is what the control
// channel's trust makes of err (a TLS or identity problem), empty when it has nothing to say.
Error classifyRegisterError(const Error& err, std::string_view explanation);

// The control plane no longer accepts the session token.
bool isSessionInvalid(const Error& err);

}  // namespace tavrin::client
