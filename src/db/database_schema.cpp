/*
 * Answers questions about a database's structure in one of two ways. Without table names,
 * databaseSchema lists the tables, and a failure there fails the call. With names, a small group
 * of threads describes them in parallel, and each failure is recorded in that table's own entry
 * while the call succeeds. Both ways share one deadline and one resolved schema name.
 */
#include "db/database_schema.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "core/validation.h"
#include "db/schema/tables.h"
#include "db/tools_common.h"

namespace quenra::db {
namespace {

using Outcome = ToolOutcome<DatabaseSchemaOutput>;

Outcome schemaListTables(const Context& ctx, DatabaseDriver& driver, const std::string& connection,
                         const std::string& schema) {
  auto tables = introspectTables(ctx, driver.db(), driver.kind(), schema);
  if (!tables) return Outcome::failed(connectionError(connection, tables.error()));
  DatabaseSchemaOutput out;
  auto version = driver.version(ctx);
  // The version is extra information: failing to read it does not fail the listing.
  out.databaseVersion = version ? *version : "unknown";
  const auto count = static_cast<int64_t>(tables->size());
  out.message = strprintf("Found %lld %s", static_cast<long long>(count),
                          std::string(pluralize(count, "table", "tables")).c_str());
  out.tables = std::move(*tables);
  return Outcome::ok(std::move(out));
}

// Describes every requested table, at most kSchemaParallelTables at once; entries keep the order
// of the request, duplicates included.
std::vector<TableSchemaEntry> describeTables(const Context& ctx, DatabaseDriver& driver,
                                             const std::vector<std::string>& tables, const std::string& schema) {
  // Sized in full up front, so each worker writes to its own slot without a lock and no slot ever
  // moves.
  std::vector<TableSchemaEntry> entries(tables.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    // The shared counter hands out each index once. With three tables and two workers, they take 0
    // and 1, whoever finishes first takes 2, and then 3 and 4 end the loops. All workers use the
    // same driver, so introspection must allow concurrent calls.
    for (size_t i = next++; i < tables.size(); i = next++) {
      entries[i] =
          newTableSchemaEntry(tables[i], introspectTableSchema(ctx, driver.db(), driver.kind(), tables[i], schema));
    }
  };
  std::vector<std::thread> workers;
  const size_t wanted = std::min(kSchemaParallelTables, tables.size());
  for (size_t i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads to be had: the ones running (or this one) do the rest
    }
  }
  if (workers.empty()) work();
  // The workers hold references to this function's locals, so all must end before it returns.
  for (auto& w : workers) w.join();
  return entries;
}

Outcome schemaForTables(const Context& ctx, DatabaseDriver& driver, const std::vector<std::string>& tables,
                        const std::string& schema) {
  DatabaseSchemaOutput out;
  out.tableSchemas = describeTables(ctx, driver, tables, schema);
  int64_t ok = 0;
  int64_t columns = 0;
  for (const TableSchemaEntry& e : out.tableSchemas) {
    // An entry has either an error or a schema, as newTableSchemaEntry sets exactly one, so the
    // schema below can be read without a check.
    if (e.error) continue;
    ++ok;
    columns += static_cast<int64_t>(e.tableSchema->columns.size());
  }
  const auto requested = static_cast<int64_t>(tables.size());
  const std::string columnWord(pluralize(columns, "column", "columns"));
  if (ok == requested) {
    out.message = strprintf("Retrieved schema for %lld %s, %lld %s total", static_cast<long long>(ok),
                            std::string(pluralize(ok, "table", "tables")).c_str(), static_cast<long long>(columns),
                            columnWord.c_str());
  } else {
    // For three tables, one missing and the others with 5 and 7 columns, this gives "2 of 3 tables
    // (1 failed), 12 columns total".
    out.message =
        strprintf("Retrieved schema for %lld of %lld %s (%lld failed), %lld %s total", static_cast<long long>(ok),
                  static_cast<long long>(requested), std::string(pluralize(requested, "table", "tables")).c_str(),
                  static_cast<long long>(requested - ok), static_cast<long long>(columns), columnWord.c_str());
  }
  return Outcome::ok(std::move(out));
}

}  // namespace

const std::string_view kDatabaseSchemaDescription =
    "Inspect a database's structure. Omit the 'tables' parameter to list all tables with row counts; pass 'tables' "
    "to get detailed columns, primary keys, indexes, and foreign keys for specific tables. Read-only — use "
    "`database_execute` to run SQL; inspect the model here before authoring queries. Connection names come from "
    "`database_list_connections`. Each requested table succeeds or fails independently: a table's entry carries "
    "either its schema or a per-table error (e.g. code 'not_found' for a nonexistent table) instead of failing the "
    "whole call.";

std::string resolveSchemaName(const std::optional<std::string>& given, const config::DatabaseConfig* db,
                              config::DatabaseKind kind) {
  // An empty name counts as not given. In MySQL a schema is a database, so the configured database
  // name is the default there.
  if (given && !given->empty()) return *given;
  switch (kind) {
    case config::DatabaseKind::MySQL: return db ? db->database : "";
    case config::DatabaseKind::Postgres: return "public";
    default: return "";
  }
}

// Introspection that succeeds but finds no columns is taken to mean that the table does not exist.
// Tables share the deadline, so late ones can end as "timeout" while earlier ones keep their
// schema.
TableSchemaEntry newTableSchemaEntry(const std::string& table, Result<catalog::TableSchema> introspected) {
  TableSchemaEntry entry;
  entry.name = table;
  if (!introspected) {
    const Error& err = introspected.error();
    entry.error = ItemError{err.is(Sentinel::DeadlineExceeded) ? "timeout" : "io",
                            strprintf("failed to introspect table '%s': %s", table.c_str(), err.text().c_str())};
  } else if (introspected->columns.empty()) {
    entry.error = ItemError{"not_found", strprintf("table '%s' not found", table.c_str())};
  } else {
    entry.tableSchema = std::move(*introspected);
  }
  return entry;
}

ToolOutcome<DatabaseSchemaOutput> databaseSchema(const Context& ctx, const config::Config& cfg, DatabaseProvider& pool,
                                                 const DatabaseSchemaInput& in) {
  if (auto err = requireField("connection", in.connection)) return Outcome::failed(*err);
  auto driver = pool.get(cfg, in.connection);
  if (!driver) return Outcome::failed(connectionError(in.connection, driver.error()));

  const auto configured = cfg.databases.find(in.connection);
  const config::DatabaseConfig* db = configured != cfg.databases.end() ? &configured->second : nullptr;
  const std::string schema = resolveSchemaName(in.schema, db, (*driver)->kind());
  const Context callCtx = ctx.withTimeout(kSchemaTimeout);

  // An empty list means the same as none: list all tables. So schemaForTables gets at least one
  // name.
  if (!in.tables || in.tables->empty()) return schemaListTables(callCtx, **driver, in.connection, schema);
  return schemaForTables(callCtx, **driver, *in.tables, schema);
}

}  // namespace quenra::db
