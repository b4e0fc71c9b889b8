// What `_docs` writes: the manual page and the shell completions, from the command table.
#pragma once

#include <string>

namespace tavrin::cli {

std::string ManualPage();
std::string BashCompletion();
std::string ZshCompletion();

}  // namespace tavrin::cli
