/*
 * Builds the Linux platform with its default paths and the given journal store.
 */
#include "platform/linux/linux_platform.h"

namespace tavrin::platform {

std::unique_ptr<Platform> New(JournalStore journal) {
  return std::make_unique<LinuxPlatform>(LinuxPaths{}, std::move(journal));
}

}  // namespace tavrin::platform
