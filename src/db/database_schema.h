#pragma once

// database_schema: the tables of a database with row counts, or the columns, indexes and foreign
// keys of chosen tables, each of which succeeds or fails on its own.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"
#include "db/pool.h"
#include "db/schema/records.h"

namespace quenra::db {

struct DatabaseSchemaInput {
  std::string connection;
  std::optional<std::vector<std::string>> tables;
  std::optional<std::string> schema;
};

struct TableSchemaEntry {
  std::string name;
  std::optional<catalog::TableSchema> tableSchema;
  std::optional<ItemError> error;
};

struct DatabaseSchemaOutput {
  std::string message;
  std::string databaseVersion;                 // left out when empty
  std::vector<catalog::TableInfo> tables;      // left out when empty
  std::vector<TableSchemaEntry> tableSchemas;  // left out when empty
};

// Tables described at once in per-table mode.
inline constexpr size_t kSchemaParallelTables = 4;
// database_schema has no timeout input: one fixed deadline covers the whole call.
inline constexpr std::chrono::seconds kSchemaTimeout{30};

extern const std::string_view kDatabaseSchemaDescription;

// The schema name used for the connection: the given one when non-empty, otherwise the
// connection's database on MySQL, "public" on PostgreSQL and nothing on SQLite.
std::string resolveSchemaName(const std::optional<std::string>& given, const config::DatabaseConfig* db,
                              config::DatabaseKind kind);

// The entry of one requested table from its introspection result.
TableSchemaEntry newTableSchemaEntry(const std::string& table, Result<catalog::TableSchema> introspected);

ToolOutcome<DatabaseSchemaOutput> databaseSchema(const Context& ctx, const config::Config& cfg, DatabaseProvider& pool,
                                                 const DatabaseSchemaInput& in);

inline auto databaseSchemaTool() {
  return toolSpec<DatabaseSchemaInput, DatabaseSchemaOutput>("database_schema",
                                                              std::string(kDatabaseSchemaDescription), &databaseSchema);
}

}  // namespace quenra::db

template <>
struct quenra::record::Describe<quenra::db::DatabaseSchemaInput> {
  using T = quenra::db::DatabaseSchemaInput;
  static constexpr auto fields = std::tuple{
      field("connection", &T::connection,
            "Database connection name from configured databases. Use database_list_connections to see available "
            "names"),
      field("tables", &T::tables,
            "Table names to inspect. Omit to list every table with row counts in 'tables'; pass names to get "
            "columns, primary keys, indexes, and foreign keys in 'table_schemas'."),
      field("schema", &T::schema,
            "Schema name filter. Defaults to 'public' for PostgreSQL and the connection's database for MySQL. Unused "
            "for SQLite")};
};

template <>
struct quenra::record::Describe<quenra::db::TableSchemaEntry> {
  using T = quenra::db::TableSchemaEntry;
  static constexpr auto fields =
      std::tuple{field("name", &T::name, "Table name"),
                 field("schema", &T::tableSchema, "Table schema details. Omitted when this table failed"),
                 field("error", &T::error, "Per-table failure. Omitted on success")};
};

template <>
struct quenra::record::Describe<quenra::db::DatabaseSchemaOutput> {
  using T = quenra::db::DatabaseSchemaOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      fieldOmitEmpty("database_version", &T::databaseVersion, "Database version string (only when listing tables)"),
      fieldOmitEmpty("tables", &T::tables, "Tables overview with row counts (when tables param is omitted)"),
      fieldOmitEmpty("table_schemas", &T::tableSchemas,
                     "Detailed per-table schemas (when tables param is specified). Each entry succeeds or fails "
                     "independently")};
};
