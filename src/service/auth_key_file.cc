/*
 * Locates, reads and writes the per-platform file that holds the node's auth key as a
 * TAVRIN_AUTH_KEY=<key> line. The path depends on the system name, with Windows under ProgramData.
 * An unknown system gives an empty path, which reading turns into an empty key and writing turns
 * into an error.
 */
#include "service/auth_key_file.h"

#include <filesystem>
#include <fstream>

#include "base/env.h"
#include "base/format.h"
#include "base/strings.h"
#include "client/files.h"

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
  // A missing or unreadable file reads as an empty key, the same as a file without the line.
  if (!in) return "";
  std::string line;
  while (std::getline(in, line)) {
    std::string_view trimmed = TrimSpace(line);
    size_t eq = trimmed.find('=');
    // The first matching line wins. The name must open the trimmed line with nothing between it
    // and '='. Spaces right after '=' stay in the returned key.
    if (eq != std::string_view::npos && trimmed.substr(0, eq) == "TAVRIN_AUTH_KEY") {
      return std::string(trimmed.substr(eq + 1));
    }
  }
  return "";
}

Status writeAuthKeyFile(const std::string& system, const std::string& key) {
  std::string path = AuthKeyFilePath(system);
  if (path.empty()) return Fail(Format("no auth key file location for %s", system));
  return writeAuthKeyTo(path, key);
}

Status writeAuthKeyTo(const std::string& path, const std::string& key) {
  // The file holds one line per setting: a line break would store a different key.
  if (key.find_first_of("\r\n") != std::string::npos) return Fail(std::string("auth key must be a single line"));
  std::string dir = std::filesystem::path(path).parent_path().string();
  // The directory gets mode 0700 and the file 0600; either failure is wrapped with the step that
  // failed.
  if (auto ok = client::MakeDirs(dir, 0700); !ok) return Fail(Errorf("create auth key dir: %w", ok.error()));
  if (auto ok = client::WriteFileAtomic(path, "TAVRIN_AUTH_KEY=" + key + "\n", 0600); !ok) {
    return Fail(Errorf("write auth key file: %w", ok.error()));
  }
  return {};
}

}  // namespace tavrin::service
