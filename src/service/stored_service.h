// The stored form of a Config (command line, service environment, auth key file) and the way
// back from an installed service's stored form to a Config.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "service/auth_key_file.h"
#include "service/config.h"

namespace tavrin::service {

using Environment = std::map<std::string, std::string>;

// "NAME=value" entries: the state directory, the socket path, then the control account as the
// system names it (a SID on Windows; user and group ids elsewhere), only when there is one.
std::vector<std::string> serviceEnvironment(const Config& cfg, const std::string& system);

// Entries split at their first "=", later names replacing earlier ones.
Result<Environment> parseServiceEnvironment(const std::vector<std::string>& entries);

// A Config from the stored command-line words and environment. The auth key comes from the
// environment (current name, then the older one), then the file at authKeyFile, then the
// command line's --authkey.
Result<Config> configFromService(const std::vector<std::string>& words, const Environment& env,
                                 const std::string& authKeyFile);

struct WindowsServiceDefinition {
  std::string commandLine;
  std::vector<std::string> environment;
};

// cfg completed with the Windows defaults, checked, and turned into its stored form.
Result<WindowsServiceDefinition> RenderWindowsService(const Config& cfg);
// The Config of a stored command line and environment (auth key from the key file at authKeyFile,
// by default the Windows one).
Result<Config> ParseWindowsService(const std::string& commandLine, const std::vector<std::string>& environment,
                                   const std::string& authKeyFile = AuthKeyFilePath("windows"));

}  // namespace tavrin::service
