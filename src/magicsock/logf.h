// Where the socket layer's diagnostic lines go; the owner installs the standard log with
// the "[magicsock] " prefix, tests a collector.
#pragma once

#include <functional>
#include <string_view>

namespace tavrin::magicsock {

using Logf = std::function<void(std::string_view line)>;

}  // namespace tavrin::magicsock
