#include "platform/linux/linux_platform.h"

namespace tavrin::platform {

std::unique_ptr<Platform> New() { return std::make_unique<LinuxPlatform>(); }

}  // namespace tavrin::platform
