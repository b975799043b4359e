/*
 * Copies the configured connections into output records, sorts them and adds a count and a
 * message; it reads only the configuration and opens no connection.
 */
#include "db/database_list_connections.h"

#include <algorithm>

#include "db/tools_common.h"

namespace quenra::db {

const std::string_view kDatabaseListConnectionsDescription =
    "List all configured database connections. The returned names are what `database_execute` and "
    "`database_schema` take as their `connection`. Returns connection details: name, type (PostgreSQL/MySQL/SQLite), "
    "host, port, and database name.";

ToolOutcome<DatabaseListConnectionsOutput> databaseListConnections(const config::Config& cfg) {
  DatabaseListConnectionsOutput out;
  out.connections.reserve(cfg.databases.size());
  for (const auto& [key, db] : cfg.databases) {
    // Deliberately field by field: user and password must never reach the output.
    out.connections.push_back(
        {db.name, db.description, std::string(config::databaseKindString(db.kind)), db.host, db.port, db.database});
  }
  // Sorting goes by the name shown to the caller, not by the key the entry is stored under.
  // std::sort is not stable, so entries with equal names would have no fixed order among
  // themselves.
  std::sort(out.connections.begin(), out.connections.end(),
            [](const ConnectionInfo& a, const ConnectionInfo& b) { return a.name < b.name; });
  out.total = static_cast<int64_t>(out.connections.size());
  out.message = connectionListMessage("database", out.total);
  return ToolOutcome<DatabaseListConnectionsOutput>::ok(std::move(out));
}

}  // namespace quenra::db
