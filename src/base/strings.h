// Small text helpers shared by option parsing, configuration and list handling.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin {

// s without leading and trailing ASCII white space.
std::string_view TrimSpace(std::string_view s);

// s with ASCII upper-case letters lowered; other bytes unchanged.
std::string LowerASCII(std::string_view s);

// The pieces of s between occurrences of sep, each trimmed, empty pieces dropped.
std::vector<std::string> SplitTrimmed(std::string_view s, char sep);

}  // namespace tavrin
