#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <tuple>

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

bool equalNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(a[i]) != std::towlower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<bool> runningAsWindowsService() {
  auto parent = parentProcessId();
  if (!parent) return Fail(parent.error());
  wchar_t system[MAX_PATH];
  UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return Fail(Errorf("system folder: %s", SystemMessage(GetLastError())));
  // The manager's own program: only an administrator can put another one there.
  const std::wstring manager = std::wstring(system, n) + L"\\services.exe";
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *parent);
  if (process == nullptr) return false;  // a parent that ended, or one this account may not see
  wchar_t path[MAX_PATH];
  DWORD len = MAX_PATH;
  BOOL named = QueryFullProcessImageNameW(process, 0, path, &len);
  CloseHandle(process);
  return named && equalNoCase(std::wstring_view(path, len), manager);
}

Status sendStdStreamsTo(std::FILE* file) {
  std::fflush(stdout);
  std::fflush(stderr);
  const int fd = _fileno(file);
  for (auto [stream, target, handleId] :
       {std::tuple{stdout, 1, STD_OUTPUT_HANDLE}, std::tuple{stderr, 2, STD_ERROR_HANDLE}}) {
    if (_dup2(fd, target) != 0) {
      return Fail(Format("attach the standard streams: dup2 %d onto %d: %s", fd, target, std::strerror(errno)));
    }
    // A process started without standard handles (a service) has its streams on descriptor
    // -2, which msvcrt will not reopen; point them at the descriptor just made.
    if (_fileno(stream) != target) stream->_file = target;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    SetStdHandle(handleId, reinterpret_cast<HANDLE>(_get_osfhandle(target)));
  }
  return {};
}

}  // namespace tavrin::platform
