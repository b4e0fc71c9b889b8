/*
 * Resolves tool paths under the SystemRoot directory, accepting a candidate when its file
 * attributes can be read, and builds the Windows platform from the netsh and powershell paths, run
 * and interfaceIndex.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/windows/windows_host.h"
#include "platform/windows_platform.h"

namespace tavrin::platform {

std::string systemTool(std::string_view name) {
  const char* root = std::getenv("SystemRoot");
  return resolveSystemTool(name, root == nullptr ? "" : root, [](const std::string& path) {
    return GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
  });
}

std::unique_ptr<Platform> New(JournalStore journal) {
  return std::make_unique<WindowsPlatform>(systemTool("netsh"), systemTool("powershell"), run, interfaceIndex,
                                           std::move(journal));
}

}  // namespace tavrin::platform
