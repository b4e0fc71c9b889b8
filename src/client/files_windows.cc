/*
 * Windows versions of the client's directory and file helpers, built on Win32 calls with paths
 * widened by Widen. A mode with no group or other bits becomes a descriptor from
 * platform::OwnerOnlyDescriptor, and any other mode leaves the new object to its folder's
 * inherited rules. WriteFileAtomic writes a sibling ".tmp" file, flushes it and renames it over
 * the target, so readers see either the old contents or the new.
 */
#include <windows.h>

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "client/files.h"
#include "platform/windows/windows_host.h"

namespace tavrin::client {
namespace {

using platform::SystemMessage;
using platform::Widen;

Error OpError(std::string_view op, const std::string& path, DWORD err) {
  return Error(Format("%s %s: %s", op, path, SystemMessage(err)));
}

// Owns one Win32 handle and closes it on scope exit unless Close already did.
struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Closes now so that the error of closing is seen.
  bool Close() {
    bool ok = CloseHandle(h) != 0;
    // Marked invalid even when closing failed, so the destructor never closes the handle a second
    // time.
    h = INVALID_HANDLE_VALUE;
    return ok;
  }
};

// Group or other permission bits ask for a file others may read: it takes its folder's rules.
bool OwnerOnly(unsigned mode) { return (mode & 077) == 0; }

}  // namespace

Status MakeDirs(const std::string& dir, unsigned mode) {
  std::error_code ec;
  const std::filesystem::path p(Widen(dir));
  if (std::filesystem::is_directory(p, ec)) return {};
  if (std::filesystem::exists(p, ec)) return Fail(OpError("mkdir", dir, ERROR_DIRECTORY));
  // For "C:\a\b" the parent "C:\a" is made first; its own parent "C:\" is the root, so recursion
  // ends there.
  if (p.has_parent_path() && p.parent_path() != p.root_path() && p.parent_path() != p) {
    std::string parent = platform::Narrow(p.parent_path().native());
    if (auto ok = MakeDirs(parent, mode); !ok) return ok;
  }
  std::shared_ptr<void> sd;
  if (OwnerOnly(mode)) {
    auto d = platform::OwnerOnlyDescriptor();
    if (!d) return Fail(Errorf("mkdir %s: %w", dir, d.error()));
    sd = *d;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  // ERROR_ALREADY_EXISTS counts as success, covering a directory made by another process between
  // the checks above and this call.
  if (!CreateDirectoryW(p.c_str(), sd ? &sa : nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    return Fail(OpError("mkdir", dir, GetLastError()));
  }
  return {};
}

// A missing file or folder gives an empty optional, while an empty file gives an optional holding
// "".
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path) {
  Handle f{CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return std::optional<std::string>();
    return Fail(OpError("open", path, err));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr)) return Fail(OpError("read", path, GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return std::optional<std::string>(std::move(out));
}

Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = Widen(tmp);
  std::shared_ptr<void> sd;
  if (OwnerOnly(mode)) {
    auto d = platform::OwnerOnlyDescriptor();
    if (!d) return Fail(Errorf("open %s: %w", tmp, d.error()));
    sd = *d;
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
  // A leftover temporary file would keep its old permissions, so it goes first; CREATE_NEW
  // then also refuses a link planted in between.
  DeleteFileW(wtmp.c_str());
  Handle f{CreateFileW(wtmp.c_str(), GENERIC_WRITE | DELETE, 0, sd ? &sa : nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return Fail(OpError("open", tmp, GetLastError()));
  // Each later failure closes the handle if it is still open and deletes the temporary file, so no
  // partial ".tmp" is left behind.
  auto fail = [&](std::string_view op, DWORD err) {
    if (f.h != INVALID_HANDLE_VALUE) f.Close();
    DeleteFileW(wtmp.c_str());
    return Fail(OpError(op, tmp, err));
  };
  while (!data.empty()) {
    DWORD n = 0;
    // WriteFile takes a DWORD length, so at most 1 MiB goes per call; remove_prefix by the count
    // actually written also covers short writes.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
    if (!WriteFile(f.h, data.data(), chunk, &n, nullptr)) return fail("write", GetLastError());
    data.remove_prefix(n);
  }
  // The data is flushed before the rename, so the target never names a file whose contents are
  // still only cached.
  if (!FlushFileBuffers(f.h)) return fail("sync", GetLastError());
  if (!f.Close()) return fail("close", GetLastError());
  // Write-through: the rename is on disk when this returns.
  if (!MoveFileExW(wtmp.c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // The error is read before DeleteFileW can replace it.
    DWORD err = GetLastError();
    DeleteFileW(wtmp.c_str());
    return Fail(Error(Format("rename %s %s: %s", tmp, path, SystemMessage(err))));
  }
  return {};
}

}  // namespace tavrin::client
