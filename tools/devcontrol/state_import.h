// The state.json an earlier version kept its mesh in, taken into the storage on the first
// start with that storage, and never again: the file itself is left as it was.
#pragma once

#include <string>

#include "base/error.h"
#include "storage.h"

namespace tavrin::devcontrol {

// A file that is missing imports nothing; one that cannot be read as a mesh is an error naming it.
Status ImportStateFileOnce(Storage& storage, const std::string& path);

}  // namespace tavrin::devcontrol
