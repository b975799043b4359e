#pragma once
// Connection settings of the test services for the database driver tests.

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/config.h"
#include "db/driver/driver.h"
#include "support/services.h"

namespace quenra::db::test {

inline config::DatabaseConfig serviceConfig(config::DatabaseKind kind, const std::string& name) {
  const char* prefix = kind == config::DatabaseKind::Postgres ? "QUENRA_TEST_PG_" : "QUENRA_TEST_MYSQL_";
  auto get = [&](const char* part) {
    return ::quenra::test::serviceEnv((std::string(prefix) + part).c_str()).value_or("");
  };
  config::DatabaseConfig c;
  c.name = name;
  c.kind = kind;
  c.host = get("HOST");
  c.port = std::atoi(get("PORT").c_str());
  c.user = get("USER");
  c.password = get("PASSWORD");
  c.database = get("DATABASE");
  if (kind == config::DatabaseKind::Postgres) c.params["sslmode"] = "disable";
  return c;
}

// A statement that leaves nothing in its session and is not to be cut short.
inline constexpr StatementTraits kPlainStatement{false, false};

// A table name no other test process uses at the same time.
inline std::string uniqueTable(const std::string& stem) { return stem + "_" + std::to_string(getpid()); }

}  // namespace quenra::db::test
