#include "core/format.h"
#include "db/schema/catalog_rows.h"
#include "db/schema/engines.h"
#include "db/schema/tables.h"

// Each follow-up statement (a count per table, the columns of each index) runs after the result it
// depends on has been read to its end, never while it is still open: an in-memory database has a
// single pooled connection, and a second statement borrowing one while the first still holds it
// would wait until the deadline.

namespace quenra::db::catalog {
namespace {

constexpr std::string_view kSQLiteTablesSQL =
    "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name";

}  // namespace

Result<std::vector<TableInfo>> sqliteTables(const Context& ctx, DatabaseHandle& db) {
  auto names = catalogQuery(ctx, db, kSQLiteTablesSQL, {}, 1);
  if (!names) return fail(names.error());
  std::vector<TableInfo> tables;
  tables.reserve(names->size());
  for (const CatalogRow& r : *names) {
    TableInfo info{textOf(r[0]), std::nullopt};
    const std::string count = strprintf("SELECT COUNT(*) FROM %s", quoteSQLiteIdentifier(info.name).c_str());
    // a table whose count fails (a virtual table whose module is missing, say) is listed without one
    if (auto counted = catalogQuery(ctx, db, count, {}, 1); counted && !counted->empty()) {
      info.rowCount = intOf(counted->front()[0]);
    }
    tables.push_back(std::move(info));
  }
  return tables;
}

Result<TableSchema> sqliteTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table) {
  const std::string quoted = quoteSQLiteIdentifier(table);
  TableSchema out;

  // (cid, name, type, notnull, dflt_value, pk)
  auto columns = catalogQuery(ctx, db, strprintf("PRAGMA table_info(%s)", quoted.c_str()), {}, 6);
  if (!columns) return fail(columns.error());
  for (const CatalogRow& r : *columns) {
    out.columns.push_back({textOf(r[1]), textOf(r[2]), !boolOf(r[3]), r[4], intOf(r[5]).value_or(0) > 0});
  }

  // (seq, name, unique, origin, partial); origin "pk" is the primary key's own index
  auto indexes = catalogQuery(ctx, db, strprintf("PRAGMA index_list(%s)", quoted.c_str()), {}, 5);
  if (!indexes) return fail(indexes.error());
  for (const CatalogRow& r : *indexes) {
    if (textOf(r[3]) == "pk") continue;
    IndexInfo index{textOf(r[1]), {}, boolOf(r[2])};
    // (seqno, cid, name); expression columns have no name and are left out
    auto parts =
        catalogQuery(ctx, db, strprintf("PRAGMA index_info(%s)", quoteSQLiteIdentifier(index.name).c_str()), {}, 3);
    if (!parts) return fail(parts.error());
    for (const CatalogRow& p : *parts) {
      if (p[2]) index.columns.push_back(*p[2]);
    }
    out.indexes.push_back(std::move(index));
  }

  // (id, seq, table, from, to, on_update, on_delete, match); a NULL "to" references the primary key
  auto keys = catalogQuery(ctx, db, strprintf("PRAGMA foreign_key_list(%s)", quoted.c_str()), {}, 8);
  if (!keys) return fail(keys.error());
  for (const CatalogRow& r : *keys) out.foreignKeys.push_back({textOf(r[3]), textOf(r[2]), textOf(r[4])});
  return out;
}

}  // namespace quenra::db::catalog
