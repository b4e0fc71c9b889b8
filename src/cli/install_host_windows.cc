#include "base/format.h"
#include "cli/install.h"
#include "platform/platform.h"

namespace tavrin::cli {

Result<std::unique_ptr<service::ServiceHost>> SystemServiceHost() {
  return Fail(Errorf("installing the service on Windows: %w", platform::ErrNotSupported));
}

}  // namespace tavrin::cli
