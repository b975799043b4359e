#pragma once

// The introspection of each engine; introspectTables and introspectTableSchema dispatch by kind.

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/driver.h"
#include "db/schema_catalog_rows.h"
#include "db/schema_records.h"

namespace quenra::db::catalog {

Result<std::vector<TableInfo>> postgresTables(const Context& ctx, DatabaseHandle& db, const std::string& schema);
Result<TableSchema> postgresTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table,
                                        const std::string& schema);

// The GROUP_CONCAT text split at ","; NULL or empty (no column names known) gives an empty list.
std::vector<std::string> splitMySQLColumnList(const CatalogValue& aggregated);

Result<std::vector<TableInfo>> mysqlTables(const Context& ctx, DatabaseHandle& db, const std::string& schema);
Result<TableSchema> mysqlTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table,
                                     const std::string& schema);

Result<std::vector<TableInfo>> sqliteTables(const Context& ctx, DatabaseHandle& db);
Result<TableSchema> sqliteTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table);

}  // namespace quenra::db::catalog
