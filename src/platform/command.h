// Child processes started without a shell, with their output collected.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavrin::platform {

// Runs prog (looked up on the search path when it has no directory) with args as separate
// arguments, feeds input on its standard input, waits for it and returns its standard output
// and standard error together. Failure to start or a non-zero exit is an error in the form of
// CommandError. There is no time-out.
Result<std::string> RunCommand(const std::string& prog, const std::vector<std::string>& args,
                               std::string_view input = {});

// "<prog> <args joined by blanks>: <cause>: <trimmed output>", the last part only when the
// output holds more than white space; cause stays testable.
Error CommandError(const std::string& prog, const std::vector<std::string>& args, const Error& cause,
                   std::string_view output);

}  // namespace tavrin::platform
