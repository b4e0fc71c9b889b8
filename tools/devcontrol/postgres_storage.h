// The mesh in a PostgreSQL database several servers may share.
#pragma once

#include <memory>
#include <string>

#include "storage.h"

namespace tavrin::devcontrol {

// url is a libpq connection URI ("postgres://user@host/db", "postgresql:///db?host=/run/dir").
Result<std::unique_ptr<Storage>> OpenPostgresStorage(const std::string& url);

}  // namespace tavrin::devcontrol
