#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "db/conn_pool.h"
#include "db/driver.h"

namespace quenra::db {

// Prepares a pool of libpq connections for a postgres:// connection string; nothing is dialed
// until the first statement. The password only serves to keep it out of error texts.
Result<std::unique_ptr<DatabaseHandle>> openPostgres(const std::string& connStr, const PoolLimits& limits,
                                                     std::string password);

// Whether a PostgreSQL statement changes data anywhere in it (a data-modifying WITH inside a
// SELECT, say). Such a statement must run to its end even when the caller wants no more rows:
// cancelling it would undo its changes.
bool postgresStatementModifiesData(const std::string& sql);

}  // namespace quenra::db
