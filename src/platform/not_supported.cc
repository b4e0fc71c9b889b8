/*
 * Defines the sentinel error for operations this host does not support.
 */
#include "platform/platform.h"

namespace tavrin::platform {

const Error ErrNotSupported = Error::Sentinel("not supported on this platform yet");

}  // namespace tavrin::platform
