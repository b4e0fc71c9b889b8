// The relay client's fixed errors, for callers that act on them.
#pragma once

#include "base/error.h"

namespace tavrin::relay {

extern const Error ErrClientClosed;   // "relay: client closed": Receive's end of stream
extern const Error ErrNotConnected;   // "relay: not connected"

// "relay: handshake failed: <cause>", the cause kept; the server refused or the handshake broke.
Error HandshakeFailed(const Error& cause);
bool IsHandshakeFailure(const Error& err);

}  // namespace tavrin::relay
