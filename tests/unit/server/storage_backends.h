// The storage backends the suite runs against, each opened on a fresh place of its own.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "storage.h"
#include "support/postgres_cluster.h"

namespace tavrin::devcontrol::testing {

struct Backend {
  std::string name;
  // The storage's URL for a fresh, private place under dir.
  std::function<std::string(const std::filesystem::path& dir)> url;
  // Why the backend cannot run here; empty: it can.
  std::function<std::string()> missing = [] { return std::string(); };
};

inline void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

inline const Backend kSQLite{"SQLite", [](const std::filesystem::path& dir) { return "sqlite:" + (dir / "mesh.db").string(); }};
// A new database in the test program's own cluster.
inline const Backend kPostgres{
    "PostgreSQL",
    [](const std::filesystem::path&) {
      std::string why;
      auto* cluster = tavrin::testing::PostgresCluster::Shared(&why);
      return cluster ? cluster->NewDatabase() : std::string();
    },
    [] {
      std::string why;
      tavrin::testing::PostgresCluster::Shared(&why);
      return why;
    }};
// Every backend the storage suites run against.
inline const Backend kBackends[] = {kSQLite, kPostgres};

// A temporary directory per test, removed afterwards.
class StorageFixture : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (std::string why = GetParam().missing(); !why.empty()) GTEST_SKIP() << why;
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    dir_ = std::filesystem::temp_directory_path() / ("server-storage-" + std::to_string(::getpid()) + "-" + name);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    url_ = GetParam().url(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<Storage> Open() {
    auto s = OpenStorage(url_);
    EXPECT_TRUE(s) << s.error().message();
    return s ? std::move(*s) : nullptr;
  }

  std::filesystem::path dir_;
  std::string url_;
};

}  // namespace tavrin::devcontrol::testing
