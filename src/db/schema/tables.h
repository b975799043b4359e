#pragma once

// The engine-specific catalogue queries behind database_schema. They run their own statements
// with bind parameters on a driver's pooled handle, independent of the drivers' value conversion.

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "db/driver/driver.h"
#include "db/schema/records.h"

namespace quenra::db {

// The base tables of a schema with their row counts, sorted by name. `schema` is the PostgreSQL
// schema or the MySQL database; SQLite ignores it.
Result<std::vector<catalog::TableInfo>> introspectTables(const Context& ctx, DatabaseHandle& db,
                                                         config::DatabaseKind kind, const std::string& schema);

// One table's columns, secondary indexes and foreign keys. A table that does not exist is no
// error: its schema has no columns.
Result<catalog::TableSchema> introspectTableSchema(const Context& ctx, DatabaseHandle& db, config::DatabaseKind kind,
                                                   const std::string& table, const std::string& schema);

// The elements of a PostgreSQL array literal such as {a,"first name"}.
std::vector<std::string> parsePgArray(std::string_view text);

// The name in double quotes with every double quote inside doubled, for SQLite statements that
// cannot take the name as a bind parameter (PRAGMA arguments, FROM clauses).
std::string quoteSQLiteIdentifier(std::string_view name);

}  // namespace quenra::db
