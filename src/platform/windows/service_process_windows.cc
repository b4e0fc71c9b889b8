#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cwctype>

#include "base/format.h"
#include "platform/windows/windows_host.h"
#include "platform/windows_service.h"

namespace tavrin::platform {
namespace {

Result<DWORD> parentProcessId() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return Fail(Errorf("list processes: %s", SystemMessage(GetLastError())));
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = GetCurrentProcessId();
  std::optional<DWORD> parent;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !parent; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
  }
  CloseHandle(snapshot);
  if (!parent) return Fail(std::string("list processes: this process is not listed"));
  return *parent;
}

bool endsWithNoCase(std::wstring_view s, std::wstring_view suffix) {
  if (s.size() < suffix.size()) return false;
  s.remove_prefix(s.size() - suffix.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (std::towlower(s[i]) != std::towlower(suffix[i])) return false;
  }
  return true;
}

}  // namespace

Result<bool> runningAsWindowsService() {
  auto parent = parentProcessId();
  if (!parent) return Fail(parent.error());
  // The manager runs in session 0, which no interactive user gets since Vista.
  DWORD session = 0;
  if (!ProcessIdToSessionId(*parent, &session) || session != 0) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent);
  if (process == nullptr) return false;  // a parent that ended, or one this account may not see
  wchar_t path[MAX_PATH];
  DWORD len = MAX_PATH;
  BOOL named = QueryFullProcessImageNameW(process, 0, path, &len);
  CloseHandle(process);
  if (!named) return false;
  std::wstring_view image(path, len);
  return endsWithNoCase(image, L"\\services.exe");
}

Status sendStdStreamsTo(std::FILE* file) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = _fileno(file);
  for (auto [stream, handleId] : {std::pair{stdout, STD_OUTPUT_HANDLE}, std::pair{stderr, STD_ERROR_HANDLE}}) {
    // A process started without a console has streams bound to no descriptor; give them one.
    if (_fileno(stream) < 0 && std::freopen("NUL", "w", stream) == nullptr) {
      return Fail(std::string("attach the standard streams: no descriptor"));
    }
    if (_dup2(fd, _fileno(stream)) != 0) return Fail(std::string("attach the standard streams: dup2 failed"));
    std::setvbuf(stream, nullptr, _IONBF, 0);
    SetStdHandle(handleId, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
  }
  return {};
}

}  // namespace tavrin::platform
