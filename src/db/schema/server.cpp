/*
 * Describes one table of a server engine by running its three catalogue statements in turn and
 * mapping their rows by position into one record. The engine's readers interpret the key flag and
 * the column list; the first failing statement ends the call and discards what was gathered.
 */
#include "db/schema/engines.h"

namespace quenra::db::catalog {

Result<TableSchema> queryTableSchema(const Context &ctx, DatabaseHandle &db,
                                     const TableSchemaQueries &queries,
                                     const std::string &table,
                                     const std::string &schema) {
  // The same pair binds all three statements, so each must take the table first and the schema
  // second.
  const std::vector<Json> args = {table, schema};
  TableSchema out;

  auto columns = catalogQuery(ctx, db, queries.columnsSQL, args, 5);
  if (!columns)
    return fail(columns.error());
  for (const CatalogRow &r : *columns) {
    // The default keeps its optional form, so no default differs from an empty one.
    out.columns.push_back({textOf(r[0]), textOf(r[1]), textOf(r[2]) == "YES",
                           r[3], queries.isPrimaryKey(r[4])});
  }

  auto indexes = catalogQuery(ctx, db, queries.indexesSQL, args, 3);
  if (!indexes)
    return fail(indexes.error());
  for (const CatalogRow &r : *indexes)
    out.indexes.push_back(
        {textOf(r[0]), queries.indexColumns(r[1]), boolOf(r[2])});

  auto keys = catalogQuery(ctx, db, queries.foreignKeysSQL, args, 3);
  if (!keys)
    return fail(keys.error());
  for (const CatalogRow &r : *keys)
    out.foreignKeys.push_back({textOf(r[0]), textOf(r[1]), textOf(r[2])});
  return out;
}

} // namespace quenra::db::catalog
