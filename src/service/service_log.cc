/*
 * Places the service log under the state directory and opens it for appending. Before opening, it
 * rotates the log once the file has reached kServiceLogRotateSize.
 */
#include "service/service_log.h"

#include <filesystem>

#include "base/format.h"
#include "client/files.h"

namespace tavrin::service {

namespace fs = std::filesystem;

std::string serviceLogPath(const std::string& stateDir, const std::string& system) {
  // A Windows state directory such as "C:\ProgramData\tavrin" gives
  // "C:\ProgramData\tavrin\logs\tavrin.log".
  const char* sep = system == "windows" ? "\\" : "/";
  return stateDir + sep + "logs" + sep + "tavrin.log";
}

Result<platform::FilePtr> openServiceLog(const std::string& path) {
  if (auto ok = client::MakeDirs(fs::path(path).parent_path().string(), 0700); !ok) {
    return Fail(Errorf("create log dir: %w", ok.error()));
  }
  std::error_code ec;
  // A missing log makes file_size fail, and rotation is then skipped rather than reported as an
  // error.
  uintmax_t size = fs::file_size(path, ec);
  if (!ec && size >= kServiceLogRotateSize) {
    // The rename replaces any existing "<path>.1". If it fails, the whole open fails, so no log is
    // opened at all.
    fs::rename(path, path + ".1", ec);
    if (ec) return Fail(Errorf("rotate log: %w", Error(ec.message())));
  }
  auto file = platform::OpenPrivateAppend(path);
  if (!file) return Fail(Errorf("open log: %w", file.error()));
  return file;
}

}  // namespace tavrin::service
