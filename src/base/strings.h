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

// s for a log line or a terminal: every control character (C0, DEL, C1) and every byte that
// starts no valid UTF-8 sequence becomes '?', so a value from the network can neither start a
// line of its own nor send escape sequences. Valid printable UTF-8 is kept.
std::string PrintableText(std::string_view s);

}  // namespace tavrin
