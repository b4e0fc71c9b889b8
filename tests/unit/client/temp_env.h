// A private temporary directory and environment variables set for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>

namespace tavrin::testing {

// Owns a directory under the system temp path for its lifetime; copying is deleted so that only
// one object ever removes it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // Two random_device draws are joined to make a name clash with another test's directory
    // unlikely, and create_directories throws on failure, so construction cannot succeed without
    // the directory.
    path_ = std::filesystem::temp_directory_path() / ("tavrin-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a directory that cannot be
    // removed is left behind without notice.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) variables and restores them on destruction.
class ScopedEnv {
 public:
  // Only the first Set of a name saves the prior value, so Set("X","1") then Set("X","2") still
  // restores X's value from before either call. Returns *this so calls can be chained.
  ScopedEnv& Set(const std::string& name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    Apply(name, value);
    return *this;
  }
  ~ScopedEnv() {
    // Each touched variable is reset to its saved value, or unset if it had none.
    for (const auto& [name, value] : saved_) Apply(name, value);
  }

 private:
  static void Apply(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // nullopt marks a variable that was unset before its first Set.
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tavrin::testing
