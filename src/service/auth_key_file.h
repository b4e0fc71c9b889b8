// The file beside the service definition that holds the pre-authentication key, so the key
// never appears in a command line.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrin::service {

// ProgramData without trailing backslashes, or C:\ProgramData when it is not set.
std::string windowsProgramData();

// Where the auth key file lives on the named system ("windows", "linux", "darwin"); empty
// for any other system.
std::string AuthKeyFilePath(const std::string& system);

// The key stored in the file ("TAVRIN_AUTH_KEY=<key>" line); empty when there is none.
std::string ReadAuthKeyFile(const std::string& system);
// The same for a file at path: the value of the first line (trimmed) named exactly
// TAVRIN_AUTH_KEY; empty when the file cannot be read or has no such line.
std::string ReadAuthKeyFrom(const std::string& path);

// Stores key as the system's auth key file: the single line "TAVRIN_AUTH_KEY=<key>", owner-only
// (0600), in a directory created owner-only (0700), replacing any earlier file atomically.
Status writeAuthKeyFile(const std::string& system, const std::string& key);
// The same at path.
Status writeAuthKeyTo(const std::string& path, const std::string& key);

}  // namespace tavrin::service
