#pragma once
// Fixtures of the schema and database tool tests: configurations of the real test services and of
// SQLite files in a temporary directory, and statements that must succeed.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "db/driver/driver.h"
#include "db/driver_test_support.h"
#include "db/pool.h"

namespace quenra::db::test {

// A directory removed with everything in it when the fixture ends.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quenra_dbtools_XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline config::DatabaseConfig sqliteConfig(const std::string& name, const std::string& database) {
  config::DatabaseConfig c;
  c.name = name;
  c.kind = config::DatabaseKind::SQLite;
  c.database = database;
  return c;
}

inline Context testContext() { return Context::background().withTimeout(std::chrono::seconds(20)); }

inline void mustExec(DatabaseDriver& d, const std::string& sql) {
  auto r = d.execute(testContext(), sql, {}, test::kPlainStatement);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

// A config holding the given connections, keyed by name.
template <class... C>
config::Config configWith(const C&... connections) {
  config::Config cfg;
  (cfg.databases.emplace(connections.name, connections), ...);
  return cfg;
}

inline std::shared_ptr<DatabaseDriver> mustGet(DatabasePool& pool, const config::Config& cfg, const std::string& name) {
  auto d = pool.get(cfg, name);
  EXPECT_TRUE(d) << (d ? "" : d.error().text());
  return d ? *d : nullptr;
}

}  // namespace quenra::db::test
