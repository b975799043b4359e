#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/error.h"
#include "db/driver/conn_pool.h"
#include "db/driver/driver.h"

namespace quenra::db {

// What a MariaDB Connector/C connection is opened with, taken from a connection's configuration.
// Params known to the client become its options; any other param is a session variable set on
// each new connection (SET name = value).
struct MySQLSettings {
  enum class Tls { Off, Preferred, SkipVerify, Verify };

  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string charset = "utf8mb4";
  std::string collation;
  Tls tls = Tls::Off;
  std::optional<unsigned> connectTimeoutSecs;
  std::optional<unsigned> readTimeoutSecs;
  std::optional<unsigned> writeTimeoutSecs;
  std::optional<unsigned long> maxAllowedPacket;
  bool clientFoundRows = false;
  std::vector<std::pair<std::string, std::string>> sessionVariables;
  std::optional<std::string> invalid;  // why the params cannot be used
};

MySQLSettings mysqlSettings(const config::DatabaseConfig& cfg);

// Prepares a pool of connections; nothing is dialed until the first statement.
Result<std::unique_ptr<DatabaseHandle>> openMySQL(const MySQLSettings& settings, const PoolLimits& limits);

// Initialises the client library on its first use; every path into the client passes here first,
// so the one-time set-up is serialised and later calls do nothing.
void initMySQLClientLibrary();

// Replaces each "?" placeholder outside quotes and comments by its argument as an SQL literal;
// the number of placeholders must match. Exposed for tests; escape() quotes one string's bytes.
Result<std::string> interpolateMySQLArgs(std::string_view sql, const std::vector<Json>& args,
                                         const std::function<std::string(std::string_view)>& escape);

}  // namespace quenra::db
