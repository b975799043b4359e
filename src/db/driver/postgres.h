#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/driver/conn_pool.h"
#include "db/driver/driver.h"

namespace quenra::db {

// Prepares a pool of libpq connections for a postgres:// connection string; nothing is dialed
// until the first statement.
Result<std::unique_ptr<DatabaseHandle>> openPostgres(const std::string& connStr, const PoolLimits& limits);

}  // namespace quenra::db
