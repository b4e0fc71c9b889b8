// The few file operations the identity file needs, with the host's error texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrin::client {

// Creates dir and its missing parents with the given permission bits; an existing directory
// is fine.
Status MakeDirs(const std::string& dir, unsigned mode);

// The file's content, or nullopt when it does not exist.
Result<std::optional<std::string>> ReadFileIfExists(const std::string& path);

// Replaces path with data so that readers see either the old or the new content, never a
// torn one, even across a crash: data goes to "<path>.tmp" (mode bits `mode`), is flushed to
// disk, then renamed over path. On failure path is untouched and the temporary file removed.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode);

}  // namespace tavrin::client
