/*
 * Returns the running program's path: the module file name is read into a buffer that doubles
 * until it fits, then canonicalized when possible, with the raw name kept if canonical fails.
 */
#include <windows.h>

#include <filesystem>

#include "base/format.h"
#include "platform/executable.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

Result<std::string> CurrentExecutable() {
  // Long paths exceed MAX_PATH; the buffer grows until the name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(Format("GetModuleFileName: %s", SystemMessage(GetLastError())));
    // A result equal to the buffer size means the name was cut, so only n below the size ends the
    // loop; e.g. 260 in a 260-slot buffer retries with 520.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(std::filesystem::path(buf), ec);
  return Narrow(ec ? buf : resolved.wstring());
}

}  // namespace tavrin::platform
