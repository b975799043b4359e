/*
 * Opens database drivers from configuration and keeps one per connection name. A lookup first
 * tries the cached drivers; on a miss it finds the configuration entry, builds the connection
 * string, opens the engine's handle and wraps it in a driver. One mutex covers lookup, opening and
 * closing, and a driver is cached only after every step has succeeded, so a failed name is tried
 * again on the next call.
 */
#include "db/pool.h"

#include <vector>

#include "core/format.h"
#include "core/validation.h"
#include "db/driver/conn_string.h"
#include "db/driver/mysql.h"
#include "db/driver/postgres.h"
#include "db/driver/sqlite.h"

namespace quenra::db {

using config::DatabaseKind;

Result<std::shared_ptr<DatabaseDriver>> openDatabaseDriver(const config::DatabaseConfig& cfg,
                                                           const std::string& connStr) {
  // An in-memory SQLite database gets a single connection, because a further plain in-memory
  // connection would see its own empty database.
  const PoolLimits limits = isSQLiteMemory(cfg) ? singleConnectionLimits() : defaultPoolLimits();
  // Starts as a failure, so a kind without a case below falls through to this error.
  Result<std::unique_ptr<DatabaseHandle>> handle = fail(Error::plain("unsupported database kind"));
  switch (cfg.kind) {
    case DatabaseKind::MySQL: handle = openMySQL(mysqlSettings(cfg), limits); break;
    case DatabaseKind::SQLite: handle = openSQLite(connStr, limits, isSQLiteMemory(cfg)); break;
    case DatabaseKind::Postgres: handle = openPostgres(connStr, limits); break;
    default: break;
  }
  if (!handle) return fail(handle.error());
  return std::shared_ptr<DatabaseDriver>(makeDatabaseDriver(cfg.kind, std::move(*handle)));
}

Result<std::shared_ptr<DatabaseDriver>> DatabasePool::get(const config::Config& cfg, const std::string& name) {
  std::lock_guard lock(mu_);
  // The name alone is the key: changed settings under a cached name take effect only after
  // close().
  if (auto it = conns_.find(name); it != conns_.end()) return it->second;

  auto entry = cfg.databases.find(name);
  if (entry == cfg.databases.end()) {
    std::vector<std::string> names;
    for (const auto& [n, _] : cfg.databases) names.push_back(n);
    return fail(connectionNotFoundError(name, names));
  }
  const config::DatabaseConfig& dbCfg = entry->second;
  auto connStr = buildConnectionString(dbCfg);
  if (!connStr) {
    return fail(Error::wrapf(strprintf("failed to build connection string for '%s'", name.c_str()), connStr.error()));
  }
  auto driver = openDatabaseDriver(dbCfg, *connStr);
  if (!driver) {
    return fail(Error::wrap(
        strprintf("failed to open database '%s': %s — check that the database is running and the connection config "
                  "is correct",
                  name.c_str(), driver.error().text().c_str()),
        driver.error()));
  }
  conns_.emplace(name, *driver);
  return *driver;
}

void DatabasePool::close() {
  std::lock_guard lock(mu_);
  for (auto& [_, driver] : conns_) (void)driver->close();
  // Callers may still hold a shared_ptr to a driver dropped here; it is already closed by then.
  conns_.clear();
}

}  // namespace quenra::db
