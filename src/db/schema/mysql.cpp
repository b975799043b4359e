/*
 * Introspects MySQL and MariaDB through information_schema. The table list is one query; a table's
 * description passes this engine's statements and two small readers to queryTableSchema, then asks
 * the server for its version. On MariaDB the column defaults are rewritten afterwards to the form
 * MySQL reports, so callers see one spelling for both servers.
 */
#include "db/schema/catalog_rows.h"
#include "db/schema/engines.h"

namespace quenra::db::catalog {
namespace {

constexpr std::string_view kMySQLTablesSQL = R"(SELECT TABLE_NAME, TABLE_ROWS
FROM information_schema.TABLES
WHERE TABLE_SCHEMA = ?
  AND TABLE_TYPE = 'BASE TABLE'
ORDER BY TABLE_NAME)";

constexpr std::string_view kMySQLColumnsSQL = R"(SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, COLUMN_KEY
FROM information_schema.COLUMNS
WHERE TABLE_NAME = ? AND TABLE_SCHEMA = ?
ORDER BY ORDINAL_POSITION)";

// SEQ_IN_INDEX keeps the columns of a composite index in key order. NOT NON_UNIQUE yields 1 for a
// unique index, which boolOf reads as true.
constexpr std::string_view kMySQLIndexesSQL =
    R"(SELECT INDEX_NAME, GROUP_CONCAT(COLUMN_NAME ORDER BY SEQ_IN_INDEX) AS columns, NOT NON_UNIQUE AS is_unique
FROM information_schema.STATISTICS
WHERE TABLE_NAME = ? AND TABLE_SCHEMA = ?
  AND INDEX_NAME != 'PRIMARY'
GROUP BY INDEX_NAME, NON_UNIQUE
ORDER BY INDEX_NAME)";

// KEY_COLUMN_USAGE also lists primary and unique key columns; those have no referenced table and
// are filtered out.
constexpr std::string_view kMySQLForeignKeysSQL = R"(SELECT kcu.COLUMN_NAME,
       kcu.REFERENCED_TABLE_NAME,
       kcu.REFERENCED_COLUMN_NAME
FROM information_schema.KEY_COLUMN_USAGE kcu
WHERE kcu.TABLE_NAME = ? AND kcu.TABLE_SCHEMA = ?
  AND kcu.REFERENCED_TABLE_NAME IS NOT NULL
ORDER BY kcu.COLUMN_NAME)";

}  // namespace

std::vector<std::string> splitMySQLColumnList(const CatalogValue& aggregated) {
  std::vector<std::string> names;
  if (!aggregated || aggregated->empty()) return names;
  size_t start = 0;
  while (true) {
    size_t comma = aggregated->find(',', start);
    // For "id,name" the first pass takes "id" and moves start to 3; the second finds no comma,
    // takes "name" and ends the loop.
    names.push_back(aggregated->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return names;
}

Result<std::vector<TableInfo>> mysqlTables(const Context& ctx, DatabaseHandle& db, const std::string& schema) {
  auto rows = catalogQuery(ctx, db, kMySQLTablesSQL, {schema}, 2);
  if (!rows) return fail(rows.error());
  std::vector<TableInfo> tables;
  tables.reserve(rows->size());
  // A NULL TABLE_ROWS stays an absent count instead of becoming 0.
  for (const CatalogRow& r : *rows) tables.push_back({textOf(r[0]), intOf(r[1])});
  return tables;
}

std::optional<std::string> mysqlDefaultFromMariaDB(const std::optional<std::string>& mariadb) {
  if (!mariadb || *mariadb == "NULL") return std::nullopt;
  const std::string& text = *mariadb;
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return text;  // a number or an expression
  std::string literal;
  // Walks the text between the outer quotes, so text[i + 1] is in range at every step. In 'it''s'
  // the quote at index 3 is followed by another, the index skips to 4 and one quote is added,
  // giving it's.
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '\'' && text[i + 1] == '\'') {
      ++i;
    } else if (c == '\\' && i + 2 < text.size()) {
      // The bound above keeps an escape from consuming the closing quote; a backslash directly
      // before that quote is copied as it is.
      c = text[++i];
      switch (c) {
        case '0': c = '\0'; break;
        case 'b': c = '\b'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'Z': c = '\x1A'; break;
        case '%':
        case '_': literal += '\\'; break;  // MySQL keeps the backslash of these two
        default: break;
      }
    }
    literal += c;
  }
  return literal;
}

Result<TableSchema> mysqlTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table,
                                     const std::string& schema) {
  const TableSchemaQueries queries{
      kMySQLColumnsSQL, kMySQLIndexesSQL, kMySQLForeignKeysSQL,
      [](const CatalogValue& key) { return textOf(key) == "PRI"; },
      splitMySQLColumnList,
  };
  auto described = queryTableSchema(ctx, db, queries, table, schema);
  if (!described) return described;
  // MariaDB writes COLUMN_DEFAULT as SQL: the text NULL for no default, literals in quotes.
  auto version = catalogQuery(ctx, db, "SELECT VERSION()", {}, 1);
  // A failed version query fails the whole call, since without it the form of the defaults is
  // unknown.
  if (!version) return fail(version.error());
  if (!version->empty() && textOf(version->front()[0]).find("MariaDB") != std::string::npos) {
    for (ColumnInfo& column : described->columns) column.defaultValue = mysqlDefaultFromMariaDB(column.defaultValue);
  }
  return described;
}

}  // namespace quenra::db::catalog
