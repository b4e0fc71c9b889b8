#include "control/status.h"

#include "base/status.h"

namespace tavrin::control {

Error FromStatus(const grpc::Status& status) {
  if (status.ok()) return Error();
  return StatusError(static_cast<StatusCode>(status.error_code()), status.error_message());
}

}  // namespace tavrin::control
