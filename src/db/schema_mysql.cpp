/*
 * Reads table lists and table descriptions from MySQL's information_schema. The table list is
 * mapped here, while a description hands three statements and two readers to queryTableSchema and
 * returns its result unchanged, with column defaults as the catalogue delivers them.
 */
#include "db/schema_catalog_rows.h"
#include "db/schema_engines.h"

namespace quenra::db::catalog {
namespace {

constexpr std::string_view kTablesSQL = R"(SELECT TABLE_NAME, TABLE_ROWS
FROM information_schema.TABLES
WHERE TABLE_SCHEMA = ?
  AND TABLE_TYPE = 'BASE TABLE'
ORDER BY TABLE_NAME)";

// COLUMN_KEY comes fifth because the primary-key reader is given that value; ORDINAL_POSITION
// keeps the columns in table order.
constexpr std::string_view kColumnsSQL = R"(SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY
FROM information_schema.COLUMNS
WHERE TABLE_NAME = ? AND TABLE_SCHEMA = ?
ORDER BY ORDINAL_POSITION)";

// The primary key's index is named PRIMARY in MySQL, so the name is enough to leave it out.
constexpr std::string_view kIndexesSQL =
    R"(SELECT INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) AS columns, NOT NON_UNIQUE AS is_unique
FROM information_schema.STATISTICS
WHERE TABLE_NAME = ? AND TABLE_SCHEMA = ?
  AND INDEX_NAME != 'PRIMARY'
GROUP BY INDEX_NAME, NON_UNIQUE
ORDER BY INDEX_NAME)";

constexpr std::string_view kForeignKeysSQL = R"(SELECT kcu.COLUMN_NAME,
       kcu.REFERENCED_TABLE_NAME,
       kcu.REFERENCED_COLUMN_NAME
FROM information_schema.KEY_COLUMN_USAGE kcu
WHERE kcu.TABLE_NAME = ? AND kcu.TABLE_SCHEMA = ?
  AND kcu.REFERENCED_TABLE_NAME IS NOT NULL
ORDER BY kcu.COLUMN_NAME)";

}  // namespace

std::vector<std::string> splitMySQLColumnList(const CatalogValue& aggregated) {
  std::vector<std::string> names;
  // Without this check an empty text would give one empty name instead of no names.
  if (!aggregated || aggregated->empty()) return names;
  size_t start = 0;
  while (true) {
    size_t comma = aggregated->find(',', start);
    // The last name has no comma after it, so it runs to the end of the text: "a,b" gives "a",
    // then "b".
    names.push_back(aggregated->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

Result<std::vector<TableInfo>> mysqlTables(const Context& ctx, DatabaseHandle& db, const std::string& schema) {
  auto rows = catalogQuery(ctx, db, kTablesSQL, {schema}, 2);
  if (!rows) return fail(rows.error());
  std::vector<TableInfo> tables;
  tables.reserve(rows->size());
  for (const CatalogRow& r : *rows) tables.push_back({textOf(r[0]), intOf(r[1])});
  return tables;
}

Result<TableSchema> mysqlTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table,
                                     const std::string& schema) {
  // Only "PRI" marks a primary-key column; "UNI" and "MUL" stand for other indexes and read as
  // false.
  const TableSchemaQueries queries{
      kColumnsSQL, kIndexesSQL, kForeignKeysSQL,
      [](const CatalogValue& key) { return textOf(key) == "PRI"; },
      splitMySQLColumnList,
  };
  return queryTableSchema(ctx, db, queries, table, schema);
}

}  // namespace quenra::db::catalog
