#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "db/conn_pool.h"
#include "db/driver.h"

namespace quenra::db {

// Prepares a pool of SQLite connections for a "file:" URI filename. Its _pragma parameters are no
// SQLite URI parameters: each value is run as "PRAGMA <value>" on every new connection, in order.
Result<std::unique_ptr<DatabaseHandle>> openSQLite(const std::string& uri, const PoolLimits& limits);

}  // namespace quenra::db
