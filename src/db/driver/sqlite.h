#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "db/driver/conn_pool.h"
#include "db/driver/driver.h"

namespace quenra::db {

// Prepares a pool of SQLite connections for a "file:" URI filename. Its _pragma parameters are no
// SQLite URI parameters: each value is run as "PRAGMA <value>" on every new connection, in order.
// An in-memory database keeps its one connection whatever a statement leaves in its session.
Result<std::unique_ptr<DatabaseHandle>> openSQLite(const std::string& uri, const PoolLimits& limits, bool inMemory);

}  // namespace quenra::db
