/*
 * Sends introspection requests to the engine named by the database kind and holds two text helpers
 * for the engines: one reads PostgreSQL array literals, the other quotes SQLite identifiers. An
 * unknown kind is an error and runs no statement.
 */
#include "db/schema/tables.h"

#include "core/format.h"
#include "db/schema/engines.h"

namespace quenra::db {
namespace {

Error unsupportedKind(config::DatabaseKind kind) {
  return Error::plain(
      strprintf("unsupported database kind: %s", std::string(config::databaseKindString(kind)).c_str()));
}

}  // namespace

Result<std::vector<catalog::TableInfo>> introspectTables(const Context& ctx, DatabaseHandle& db,
                                                         config::DatabaseKind kind, const std::string& schema) {
  switch (kind) {
    case config::DatabaseKind::Postgres: return catalog::postgresTables(ctx, db, schema);
    case config::DatabaseKind::MySQL: return catalog::mysqlTables(ctx, db, schema);
    case config::DatabaseKind::SQLite: return catalog::sqliteTables(ctx, db);
    default: return fail(unsupportedKind(kind));
  }
}

Result<catalog::TableSchema> introspectTableSchema(const Context& ctx, DatabaseHandle& db, config::DatabaseKind kind,
                                                   const std::string& table, const std::string& schema) {
  switch (kind) {
    case config::DatabaseKind::Postgres: return catalog::postgresTableSchema(ctx, db, table, schema);
    case config::DatabaseKind::MySQL: return catalog::mysqlTableSchema(ctx, db, table, schema);
    case config::DatabaseKind::SQLite: return catalog::sqliteTableSchema(ctx, db, table);
    default: return fail(unsupportedKind(kind));
  }
}

std::vector<std::string> parsePgArray(std::string_view text) {
  if (!text.empty() && text.front() == '{') text.remove_prefix(1);
  if (!text.empty() && text.back() == '}') text.remove_suffix(1);
  std::vector<std::string> elements;
  // "{}" is empty once its braces are gone and must give no elements; the push after the loop
  // would otherwise add an empty one.
  if (text.empty()) return elements;
  std::string current;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      // Quotes only switch the mode and are not copied, so {"a,b",c} gives a,b and c: the first
      // comma is inside quotes and stays text.
      quoted = !quoted;
    } else if (quoted && c == '\\' && i + 1 < text.size()) {
      // Takes the escaped character literally, so \" adds a quote without ending the quoted part.
      current += text[++i];
    } else if (c == ',' && !quoted) {
      elements.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last element has no comma after it, so it is added here.
  elements.push_back(std::move(current));
  return elements;
}

std::string quoteSQLiteIdentifier(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    // Doubling keeps a quote from ending the identifier: a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quenra::db
