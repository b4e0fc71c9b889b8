// Windows command lines: words joined so that the usual Windows parsing rules (those of
// CommandLineToArgvW and the C runtime) split them back into the same words.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::service {

// One word quoted for a command line.
std::string escapeWindowsArg(std::string_view word);
// Every word quoted, joined with single spaces.
std::string windowsCommandLine(const std::vector<std::string>& words);

// The words of a command line.
std::vector<std::string> splitWindowsCommandLine(std::string_view line);
// The word that line starts with, and the rest of line after the blank that ended it.
std::pair<std::string, std::string_view> readWindowsArg(std::string_view line);

}  // namespace tavrin::service
