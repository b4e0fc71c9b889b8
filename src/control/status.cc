#include "control/status.h"

#include "base/status.h"
#include "base/strings.h"

namespace tavrin::control {

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return Error();
  // The server chose the message, and it ends up in log lines and on the terminal.
  return StatusError(static_cast<StatusCode>(status.error_code()), PrintableText(status.error_message()));
}

}  // namespace tavrin::control
