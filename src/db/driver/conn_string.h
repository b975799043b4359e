#pragma once

// Connection strings of the three engines, built from a connection's configuration.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace quenra::db {

// The engine's connection string; "unsupported database kind: %s" for any other kind.
Result<std::string> buildConnectionString(const config::DatabaseConfig& cfg);

// postgres://user:password@host:port/database?key=value (keys sorted, values percent-encoded).
std::string buildPostgresConnStr(const config::DatabaseConfig& cfg);
// user:password@tcp(host:port)/database?allowNativePasswords=true&parseTime=true&key=value...
std::string buildMySQLConnStr(const config::DatabaseConfig& cfg);
// file:<database>?key=value..., with _pragma=busy_timeout(60000) unless a pragma sets one.
std::string buildSQLiteConnStr(const config::DatabaseConfig& cfg);

// "host:port", with an IPv6 host in brackets.
std::string hostPort(std::string_view host, int64_t port);

// Whether the configuration names an in-memory SQLite database (":memory:" or mode=memory, in
// the params or in a file: URI of its own).
bool isSQLiteMemory(const config::DatabaseConfig& cfg);

// A SQLite URI filename cut into the part before "?", the query between "?" and "#", and the
// fragment from "#" on.
struct SQLiteURI {
  std::string_view base;
  std::string_view query;
  std::string_view fragment;
};
SQLiteURI splitSQLiteURI(std::string_view uri);

// A file name as the path of a SQLite URI: "%", "?", "#", blanks and control characters
// percent-encoded.
std::string escapeSQLitePath(std::string_view path);

// A percent-decoded URI component ("+" stays a "+": SQLite reads it so).
std::string percentDecode(std::string_view text);

// Percent-encoding as URL user information, path and query values use it (blanks as %20, which
// libpq and SQLite decode, unlike "+").
std::string escapeUserInfo(std::string_view text);
std::string escapePath(std::string_view text);
std::string escapeQueryComponent(std::string_view text);
// "k=v&k=v" with keys in sorted order.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
// Splits "k=v&k=v" and decodes each part ("+" and %20 both read as a blank).
std::vector<std::pair<std::string, std::string>> decodeQuery(std::string_view query);

// The text with every password that stands as one replaced by "***": the password in the user
// information of a URL ("postgres://user:***@host") and the value of a password= pair
// ("password=***", "password='***'"). Other words are left alone, however they are spelled, so a
// message never changes where the password merely happens to appear. Linear in the text's size.
std::string redactConnectionPasswords(std::string_view text);

}  // namespace quenra::db
