/*
 * Defines the relay's fixed errors and a handshake-failure wrapper. The wrapper keeps its cause
 * and is marked with a private tag's address, which IsHandshakeFailure looks for.
 */
#include "relay/errors.h"

namespace tavrin::relay {

const Error ErrClientClosed = Error::Sentinel("relay: client closed");
const Error ErrNotConnected = Error::Sentinel("relay: not connected");

namespace {
// Only this variable's address serves as the tag; its value is never read.
const int kHandshakeFailedTag = 0;
}  // namespace

Error HandshakeFailed(const Error& cause) {
  return Error::Tagged("relay: handshake failed: " + cause.message(), cause, &kHandshakeFailedTag);
}

bool IsHandshakeFailure(const Error& err) { return bool(FindTagged(err, &kHandshakeFailedTag)); }

}  // namespace tavrin::relay
