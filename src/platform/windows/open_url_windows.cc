/*
 * Opens a URL by starting rundll32 with url.dll,FileProtocolHandler and the URL as arguments,
 * without waiting for it.
 */
#include <windows.h>

#include "base/format.h"
#include "platform/open_url.h"
#include "platform/windows/windows_host.h"
#include "platform/windows_platform.h"

namespace tavrin::platform {

Status OpenURL(const std::string& url) {
  const std::string prog = systemTool("rundll32");
  std::wstring cmdline = Widen(windowsCommandLine(prog, {"url.dll,FileProtocolHandler", url}));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable wstring buffer; the child
  // inherits no handles.
  if (!CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return Fail(Format("exec: %q: %s", prog, SystemMessage(GetLastError())));
  }
  // Both handles are closed at once, and the child keeps running on its own.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace tavrin::platform
