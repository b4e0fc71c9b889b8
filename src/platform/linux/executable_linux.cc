/*
 * Finds the running program's path through /proc/self/exe. The path is made canonical where
 * possible and otherwise returned as the link reads.
 */
#include <filesystem>

#include "platform/executable.h"

namespace tavrin::platform {

Result<std::string> CurrentExecutable() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Error(ec.message()));
  auto resolved = std::filesystem::canonical(exe, ec);
  return ec ? exe.string() : resolved.string();
}

}  // namespace tavrin::platform
