/*
 * Introspects PostgreSQL: a schema's tables come from pg_class, and a table's description from
 * information_schema for columns and from the pg_ catalogues for indexes and foreign keys. The
 * statements select their values in the order the row readers expect, because rows are read by
 * position. Describing a table is left to queryTableSchema, which gets the statements together
 * with readers for PostgreSQL's boolean flags and array literals.
 */
#include "db/schema/catalog_rows.h"
#include "db/schema/engines.h"
#include "db/schema/tables.h"

namespace quenra::db::catalog {
namespace {

// Ordinary and partitioned tables; views, materialised views and foreign tables are left out.
constexpr std::string_view kPostgresTablesSQL = R"(SELECT c.relname AS table_name,
       c.reltuples::bigint AS row_count
FROM pg_class c
JOIN pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = $1
  AND c.relkind IN ('r', 'p')
ORDER BY c.relname)";

// The subquery yields the primary key's columns, and the left join keeps the columns outside it,
// with is_pk false. In a composite key each member column matches its own row, so all of them are
// flagged. Both parameters are used twice but bound once, with $1 the table and $2 the schema, as
// queryTableSchema passes them.
constexpr std::string_view kPostgresColumnsSQL = R"(SELECT c.column_name, c.data_type, c.is_nullable, c.column_default,
       CASE WHEN pk.column_name IS NOT NULL THEN true ELSE false END AS is_pk
FROM information_schema.columns c
LEFT JOIN (
    SELECT ku.column_name
    FROM information_schema.table_constraints tc
    JOIN information_schema.key_column_usage ku
      ON tc.constraint_name = ku.constraint_name
     AND tc.table_schema = ku.table_schema
     AND tc.table_name = ku.table_name
    WHERE tc.constraint_type = 'PRIMARY KEY'
      AND tc.table_name = $1
      AND tc.table_schema = $2
) pk ON pk.column_name = c.column_name
WHERE c.table_name = $1 AND c.table_schema = $2
ORDER BY c.ordinal_position)";

// The primary key's own index is excluded; the column names arrive as an array literal.
constexpr std::string_view kPostgresIndexesSQL = R"(SELECT i.relname AS index_name,
       array_agg(a.attname ORDER BY k.n) AS columns,
       ix.indisunique AS is_unique
FROM pg_index ix
JOIN pg_class t ON t.oid = ix.indrelid
JOIN pg_class i ON i.oid = ix.indexrelid
JOIN pg_namespace n ON n.oid = t.relnamespace
CROSS JOIN LATERAL unnest(ix.indkey) WITH ORDINALITY AS k(attnum, n)
JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum
WHERE t.relname = $1 AND n.nspname = $2
  AND NOT ix.indisprimary
GROUP BY i.relname, ix.indisunique
ORDER BY i.relname)";

// One row per column pair of each foreign-key constraint, paired by position.
constexpr std::string_view kPostgresForeignKeysSQL = R"(SELECT src_col.attname AS column_name,
       ref.relname AS referenced_table,
       ref_col.attname AS referenced_column
FROM pg_constraint con
JOIN pg_class t ON t.oid = con.conrelid
JOIN pg_namespace n ON n.oid = t.relnamespace
JOIN pg_class ref ON ref.oid = con.confrelid
CROSS JOIN LATERAL unnest(con.conkey) WITH ORDINALITY AS src(attnum, ord)
CROSS JOIN LATERAL unnest(con.confkey) WITH ORDINALITY AS dst(attnum, ord)
JOIN pg_attribute src_col ON src_col.attrelid = con.conrelid AND src_col.attnum = src.attnum
JOIN pg_attribute ref_col ON ref_col.attrelid = con.confrelid AND ref_col.attnum = dst.attnum
WHERE con.contype = 'f'
  AND src.ord = dst.ord
  AND t.relname = $1
  AND n.nspname = $2
ORDER BY con.conname, src.ord)";

}  // namespace

// Takes the row counts from the planner's stored estimate, so no table is scanned, and a count can
// lag behind recent inserts and deletes.
Result<std::vector<TableInfo>> postgresTables(const Context& ctx, DatabaseHandle& db, const std::string& schema) {
  auto rows = catalogQuery(ctx, db, kPostgresTablesSQL, {schema}, 2);
  if (!rows) return fail(rows.error());
  std::vector<TableInfo> tables;
  tables.reserve(rows->size());
  for (const CatalogRow& r : *rows) {
    // reltuples is -1 for a table that was never analysed
    int64_t estimate = intOf(r[1]).value_or(0);
    // The count is present for every table here: 1200 stays 1200, while -1 and an unreadable value
    // both become 0. A 0 can therefore mean an empty table or an unknown size.
    tables.push_back({textOf(r[0]), estimate < 0 ? 0 : estimate});
  }
  return tables;
}

Result<TableSchema> postgresTableSchema(const Context& ctx, DatabaseHandle& db, const std::string& table,
                                        const std::string& schema) {
  // boolOf serves as the primary-key reader because is_pk is a boolean. The list reader turns
  // {id,name} into two names and checks for NULL first, since parsePgArray takes text and not an
  // optional.
  const TableSchemaQueries queries{
      kPostgresColumnsSQL, kPostgresIndexesSQL, kPostgresForeignKeysSQL, boolOf,
      [](const CatalogValue& list) { return list ? parsePgArray(*list) : std::vector<std::string>{}; },
  };
  return queryTableSchema(ctx, db, queries, table, schema);
}

}  // namespace quenra::db::catalog
