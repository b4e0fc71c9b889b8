// The file beside the service definition that holds the pre-authentication key, so the key
// never appears in a command line.
#pragma once

#include <string>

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

}  // namespace tavrin::service
