/*
 * Turns a database configuration into the connection string for its kind, and hides secrets in
 * text that may quote such a string. buildConnectionString picks the builder: a URL for Postgres,
 * a DSN for MySQL, a file URI for SQLite. The builders share hostPort and encodeQuery, while the
 * escape functions differ only in which reserved characters they leave readable. redactSecret
 * relies on those same escapes to find a secret in the forms it can take, so a new way of escaping
 * must be added there as well.
 */
#include "db/conn_string.h"

#include <algorithm>

#include "core/format.h"

namespace quenra::db {
namespace {

using config::DatabaseConfig;
using config::DatabaseKind;

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works on bytes, so a multi-byte character becomes several escapes. The loop variable must be
// unsigned: with a signed char, c >> 4 could be negative for bytes from 0x80 up and index outside
// kHex. "@" is 0x40 and becomes %40.
std::string escapeKeeping(std::string_view text, std::string_view keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (isUnreserved(c) || keep.find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Malformed escapes are kept as they stand, so "100%" comes back unchanged and "%zz" does too. "+"
// reads as a space, which is why escapeQueryComponent must write a real plus as %2B.
std::string unescapeQueryComponent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A vector, unlike the map, can take a second entry with the same key, which buildSQLiteConnStr
// needs for _pragma.
std::vector<std::pair<std::string, std::string>> sortedParams(const std::map<std::string, std::string>& params) {
  return {params.begin(), params.end()};  // std::map iterates in key order
}

}  // namespace

// ":", "/", "?" and "@" are escaped here because they would end the user or password part of a
// URL.
std::string escapeUserInfo(std::string_view text) { return escapeKeeping(text, "$&+,;="); }
std::string escapePath(std::string_view text) { return escapeKeeping(text, "$&+,/:;=@"); }
std::string escapeQueryComponent(std::string_view text) { return escapeKeeping(text, ""); }

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto sorted = pairs;
  // The sort must be stable so that repeated keys keep the order in which they were given.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += escapeQueryComponent(k);
    out += '=';
    out += escapeQueryComponent(v);
  }
  return out;
}

// Keeps order and repeated keys, skips empty parts and splits at the first "=": "a=1&&b" gives a
// with "1" and b with an empty value.
std::vector<std::pair<std::string, std::string>> decodeQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = unescapeQueryComponent(part.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : unescapeQueryComponent(part.substr(eq + 1));
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

std::string hostPort(std::string_view host, int64_t port) {
  std::string h(host);
  // A colon in the host marks an IPv6 address, whose own colons would blur with the one before the
  // port: "::1" and 5432 give "[::1]:5432". The host is expected without brackets.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

std::string buildPostgresConnStr(const DatabaseConfig& cfg) {
  std::string url = "postgres://";
  if (!cfg.user.empty()) {
    url += escapeUserInfo(cfg.user);
    if (!cfg.password.empty()) url += ":" + escapeUserInfo(cfg.password);
    url += "@";
  }
  url += hostPort(cfg.host, cfg.port);
  std::string path = cfg.database;
  if (path.empty() || path.front() != '/') path = "/" + path;
  url += escapePath(path);
  if (!cfg.params.empty()) url += "?" + encodeQuery(sortedParams(cfg.params));
  return url;
}

std::string buildMySQLConnStr(const DatabaseConfig& cfg) {
  std::string dsn;
  if (!cfg.user.empty() || !cfg.password.empty()) {
    // User and password go in unescaped here, unlike in the Postgres URL.
    dsn += cfg.user;
    if (!cfg.password.empty()) dsn += ":" + cfg.password;
    dsn += "@";
  }
  dsn += "tcp(" + hostPort(cfg.host, cfg.port) + ")/" + cfg.database;
  std::vector<std::pair<std::string, std::string>> params = {{"allowNativePasswords", "true"}, {"parseTime", "true"}};
  for (const auto& [k, v] : cfg.params) {
    // The two fixed settings win: configured values under these names are dropped, not added as
    // duplicates.
    if (k != "allowNativePasswords" && k != "parseTime") params.emplace_back(k, v);
  }
  dsn += "?" + encodeQuery(params);
  return dsn;
}

std::string buildSQLiteConnStr(const DatabaseConfig& cfg) {
  constexpr std::string_view kPrefix = "file:";
  std::string uri = cfg.database.substr(0, kPrefix.size()) == kPrefix ? cfg.database : std::string(kPrefix) + cfg.database;
  std::vector<std::pair<std::string, std::string>> params = sortedParams(cfg.params);
  bool hasBusyTimeout = false;
  for (const auto& [k, v] : params) {
    if (k == "_pragma" && toLower(v).find("busy_timeout") != std::string::npos) hasBusyTimeout = true;
  }
  if (!hasBusyTimeout) params.emplace_back("_pragma", "busy_timeout(60000)");
  if (!params.empty()) uri += "?" + encodeQuery(params);
  return uri;
}

Result<std::string> buildConnectionString(const DatabaseConfig& cfg) {
  switch (cfg.kind) {
    case DatabaseKind::MySQL: return buildMySQLConnStr(cfg);
    case DatabaseKind::Postgres: return buildPostgresConnStr(cfg);
    case DatabaseKind::SQLite: return buildSQLiteConnStr(cfg);
    default:
      return fail(Error::plain(strprintf("unsupported database kind: %s",
                                         std::string(config::databaseKindString(cfg.kind)).c_str())));
  }
}

bool isSQLiteMemory(const DatabaseConfig& cfg) {
  if (cfg.kind != DatabaseKind::SQLite) return false;
  std::string_view db = cfg.database;
  if (db.substr(0, 5) == "file:") db.remove_prefix(5);
  // A prefix test, so text after the name, such as "?cache=shared", does not hide an in-memory
  // database.
  if (db.substr(0, 8) == ":memory:") return true;
  auto mode = cfg.params.find("mode");
  return mode != cfg.params.end() && mode->second == "memory";
}

std::string redactSecret(std::string text, std::string_view secret) {
  // An empty search text matches at every position, so without this return the loop below would
  // keep inserting stars and not end.
  if (secret.empty()) return text;
  for (const std::string& form : {std::string(secret), escapeUserInfo(secret), escapeQueryComponent(secret)}) {
    // Searching resumes after the three stars just written; otherwise a secret such as "*" would
    // match its own replacement forever.
    for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 3)) {
      text.replace(at, form.size(), "***");
    }
  }
  return text;
}

}  // namespace quenra::db
