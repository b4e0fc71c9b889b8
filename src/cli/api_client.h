// The daemon-client commands' side of the local API.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::cli {

// The control socket's path; a failure ends the command like a missing daemon would.
std::string socketPath();
// The reply body of GET path, whatever its status except 403.
Result<std::string> apiGet(const std::string& path);
// The reply body of POST path with a JSON body.
Result<std::string> apiPost(const std::string& path, const std::string& body);
// Writes body to standard output with exactly one final newline; false when writing fails.
bool printJSON(const std::string& body);

}  // namespace tavrin::cli
