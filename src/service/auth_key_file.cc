#include "service/auth_key_file.h"

#include <fstream>

#include "base/env.h"
#include "base/strings.h"

namespace tavrin::service {

std::string windowsProgramData() {
  std::string dir(TrimSpace(envDefault("ProgramData", "")));
  while (!dir.empty() && dir.back() == '\\') dir.pop_back();
  return dir.empty() ? R"(C:\ProgramData)" : dir;
}

std::string AuthKeyFilePath(const std::string& system) {
  if (system == "windows") return windowsProgramData() + R"(\tavrin\client.env)";
  if (system == "linux") return "/etc/tavrin/client.env";
  if (system == "darwin") return "/Library/Application Support/tavrin/client.env";
  return "";
}

std::string ReadAuthKeyFile(const std::string& system) {
  std::string path = AuthKeyFilePath(system);
  return path.empty() ? "" : ReadAuthKeyFrom(path);
}

std::string ReadAuthKeyFrom(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string line;
  while (std::getline(in, line)) {
    std::string_view trimmed = TrimSpace(line);
    size_t eq = trimmed.find('=');
    if (eq != std::string_view::npos && trimmed.substr(0, eq) == "TAVRIN_AUTH_KEY") {
      return std::string(trimmed.substr(eq + 1));
    }
  }
  return "";
}

}  // namespace tavrin::service
