/*
 * Defines the records that databaseListConnections fills and the field names and descriptions
 * under which they appear in the tool's output. databaseListConnectionsTool joins these types to
 * the handler for registration.
 */
#pragma once

// database_list_connections: the configured databases, without user names or passwords.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::db {

// databaseListConnections fills this by position, so the order of the members matters: swapping
// two strings here would still compile and put values under the wrong names.
struct ConnectionInfo {
  std::string name;
  std::string description;
  std::string kind;  // "mysql", "postgres", "sqlite" or "unknown"
  std::string host;
  int64_t port = 0;
  std::string database;
};

struct DatabaseListConnectionsOutput {
  std::string message;
  std::vector<ConnectionInfo> connections;
  int64_t total = 0;
};

extern const std::string_view kDatabaseListConnectionsDescription;

// One entry per configured database, sorted by name in byte order. Never fails.
ToolOutcome<DatabaseListConnectionsOutput> databaseListConnections(const config::Config& cfg);

// The handler needs nothing but the configuration, and with NoArguments as input there are no
// ranges or enumerations to pass.
inline auto databaseListConnectionsTool() {
  return toolSpec<NoArguments, DatabaseListConnectionsOutput>(
      "database_list_connections", std::string(kDatabaseListConnectionsDescription), &databaseListConnections);
}

}  // namespace quenra::db

// The specialization stands outside quenra::db because C++ allows it only in a namespace that
// encloses the primary template. It must be visible before any code instantiates Describe for this
// type.
template <>
struct quenra::record::Describe<quenra::db::ConnectionInfo> {
  using T = quenra::db::ConnectionInfo;
  static constexpr auto fields = std::tuple{field("name", &T::name, "Connection name"),
                                            fieldOmitEmpty("description", &T::description, "Connection description"),
                                            field("kind", &T::kind, "Database type (mysql, postgres, sqlite)"),
                                            field("host", &T::host, "Host address"),
                                            field("port", &T::port, "Port number"),
                                            field("database", &T::database, "Database name")};
};

template <>
struct quenra::record::Describe<quenra::db::DatabaseListConnectionsOutput> {
  using T = quenra::db::DatabaseListConnectionsOutput;
  static constexpr auto fields =
      std::tuple{field("message", &T::message, "Human-readable status message"),
                 field("connections", &T::connections, "List of configured database connections"),
                 field("total", &T::total, "Total number of configured database connections")};
};
