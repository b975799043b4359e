#pragma once

// The introspection of each engine; introspectTables and introspectTableSchema dispatch by kind.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "db/driver/driver.h"
#include "db/schema/catalog_rows.h"
#include "db/schema/records.h"

namespace quenra::db::catalog {

// The catalogue statements of a server engine (PostgreSQL, MySQL) that describe one table, each
// taking the table and the schema name as its two arguments. Column rows: name, type, nullable
// ("YES"), default, primary-key flag; index rows: name, column list, unique flag; foreign-key rows:
// column, referenced table, referenced column. The two readers turn the engine's own spelling of
// a flag or a list into values.
struct TableSchemaQueries {
  std::string_view columnsSQL;
  std::string_view indexesSQL;
  std::string_view foreignKeysSQL;
  bool (*isPrimaryKey)(const CatalogValue& flag);
  std::vector<std::string> (*indexColumns)(const CatalogValue& list);
};
Result<TableSchema> queryTableSchema(const Context& ctx, DatabaseHandle& db, const TableSchemaQueries& queries,
                                     const std::string& table, const std::string& schema);

Result<std::vector<TableInfo>> postgresTables(const Context& ctx, DatabaseHandle& db, const std::string& schema);
Result<TableSchema> postgresTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table,
                                        const std::string& schema);

// The GROUP_CONCAT text split at ","; NULL or empty (no column names known) gives an empty list.
std::vector<std::string> splitMySQLColumnList(const CatalogValue& aggregated);

// A column default as MariaDB's catalogue writes it, read as MySQL's: "NULL" (no default) as
// none, a quoted literal without its quotes and escapes; numbers and expressions stay as written.
std::optional<std::string> mysqlDefaultFromMariaDB(const std::optional<std::string>& mariadb);

Result<std::vector<TableInfo>> mysqlTables(const Context& ctx, DatabaseHandle& db, const std::string& schema);
Result<TableSchema> mysqlTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table,
                                     const std::string& schema);

Result<std::vector<TableInfo>> sqliteTables(const Context& ctx, DatabaseHandle& db);
Result<TableSchema> sqliteTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table);

}  // namespace quenra::db::catalog
