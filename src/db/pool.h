#pragma once

// The database pool: one driver per configured connection name, opened on first use and kept
// until Close.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "config/config.h"
#include "core/error.h"
#include "db/driver/driver.h"

namespace quenra::db {

// What the database tools need of the pool.
class DatabaseProvider {
 public:
  virtual ~DatabaseProvider() = default;
  virtual Result<std::shared_ptr<DatabaseDriver>> get(const config::Config& cfg, const std::string& name) = 0;
};

class DatabasePool : public DatabaseProvider {
 public:
  DatabasePool() = default;
  ~DatabasePool() override { close(); }
  DatabasePool(const DatabasePool&) = delete;
  DatabasePool& operator=(const DatabasePool&) = delete;

  // The driver for the name, opening it on first use. Opening prepares the client's pool only;
  // a database that is down is noticed by the first statement.
  Result<std::shared_ptr<DatabaseDriver>> get(const config::Config& cfg, const std::string& name) override;

  // Closes every driver (close errors are ignored) and forgets them; a later get opens afresh.
  void close();

 private:
  // Guards conns_ and is held across every open, so that two first calls for one name open one
  // driver. Opening sends nothing, so the lock is held only briefly.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<DatabaseDriver>> conns_;
};

// The driver for one configuration, with the pool limits of its engine.
Result<std::shared_ptr<DatabaseDriver>> openDatabaseDriver(const config::DatabaseConfig& cfg,
                                                           const std::string& connStr);

}  // namespace quenra::db
