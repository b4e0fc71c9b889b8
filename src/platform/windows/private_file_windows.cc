/*
 * Opens a file for appending and refuses a reparse point at the path. When the call creates the
 * file, its ACL grants access only to the entries of OwnerOnlyDescriptor. The handle is then
 * passed on as a C stdio stream.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include "base/format.h"
#include "platform/private_file.h"
#include "platform/windows/windows_host.h"

namespace tavrin::platform {

Result<std::shared_ptr<void>> OwnerOnlyDescriptor() {
  // Protected (no inherited entries): full access for SYSTEM, the administrators and the owner.
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;OW)",
                                                            SDDL_REVISION_1, &sd, nullptr)) {
    return Fail(Error(Format("security descriptor: %s", SystemMessage(GetLastError()))));
  }
  // The conversion call allocated the descriptor, so the shared_ptr frees it with LocalFree when
  // the last copy goes.
  return std::shared_ptr<void>(sd, [](void* p) { LocalFree(p); });
}

Result<FilePtr> OpenPrivateAppend(const std::string& path) {
  auto sd = OwnerOnlyDescriptor();
  if (!sd) return Fail(Errorf("open %s: %w", path, sd.error()));
  // The descriptor applies only when OPEN_ALWAYS creates the file, and an existing file keeps its
  // own ACL; while it is open, others may read but not write or delete.
  SECURITY_ATTRIBUTES sa{sizeof sa, sd->get(), FALSE};
  // A reparse point at path is opened itself, not followed, and then refused.
  HANDLE h = CreateFileW(Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, &sa, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(Format("open %s: %s", path, SystemMessage(GetLastError())));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(h);
    return Fail(Format("open %s: a link is not followed", path));
  }
  // On success the descriptor owns the handle, so from here on failures close it through _close,
  // not CloseHandle.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_APPEND | _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return Fail(Format("open %s: no descriptor for the handle", path));
  }
  std::FILE* f = _fdopen(fd, "ab");
  if (f == nullptr) {
    _close(fd);
    return Fail(Format("open %s: no stream for the handle", path));
  }
  return FilePtr(f);
}

}  // namespace tavrin::platform
