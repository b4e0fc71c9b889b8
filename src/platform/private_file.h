// Files only their owner may read: logs that can hold addresses and errors of the service.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include "base/error.h"

namespace tavrin::platform {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Opens path for appending, creating it owner-only (0600) when missing; a symbolic link at
// path is refused rather than followed.
Result<FilePtr> OpenPrivateAppend(const std::string& path);

}  // namespace tavrin::platform
