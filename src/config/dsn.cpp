#include "config/dsn.h"

#include "config/decimal.h"
#include "core/format.h"

namespace quenra::config {

namespace {

using tl::make_unexpected;

std::string stripLeadingSlash(const std::string& path) {
  return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

}  // namespace

std::optional<bool> parseDSNBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" || text == "True") return true;
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" || text == "False") return false;
  return std::nullopt;
}

MessageResult<int64_t> parsePort(const net::Url& url, int64_t defaultPort, std::string_view label) {
  if (url.port.empty()) return defaultPort;
  std::string labelText(label);
  int64_t port = 0;
  if (auto result = parseDecimal(url.port, port); result != DecimalParse::Ok) {
    return make_unexpected(strprintf("invalid port in %s DSN: parsing %s: %s", labelText.c_str(),
                                     quote(url.port).c_str(), std::string(decimalParseReason(result)).c_str()));
  }
  if (port < 1 || port > 65535) {
    return make_unexpected(strprintf("port %lld in %s DSN out of range (1-65535)", static_cast<long long>(port),
                                     labelText.c_str()));
  }
  return port;
}

MessageResult<DatabaseConfig> parseDatabaseDSN(std::string_view dsn) {
  auto url = net::parseUrl(dsn);
  if (!url) return make_unexpected("invalid database DSN: " + url.error().text());
  DatabaseKind kind = parseDatabaseKind(url->scheme);
  if (kind == DatabaseKind::Unknown) return make_unexpected("unsupported database scheme: " + url->scheme);
  net::QueryValues query = url->query();
  std::string name = query.get("name");
  if (name.empty()) return make_unexpected("missing 'name' parameter in DSN");
  auto port = parsePort(*url, databaseKindDefaultPort(kind), "database");
  if (!port) return make_unexpected(port.error());

  DatabaseConfig entry;
  for (const auto& [key, values] : query.all()) {
    if (key == "name" || key == "description" || key == "confirm_destructive") continue;
    entry.params[key] = values.empty() ? std::string() : values.front();
  }
  if (query.has("confirm_destructive")) {
    std::string text = query.get("confirm_destructive");
    auto confirm = parseDSNBool(text);
    if (!confirm) {
      return make_unexpected(
          strprintf("invalid confirm_destructive value %s in DSN: expected true or false", quote(text).c_str()));
    }
    entry.confirmDestructive = *confirm;
  }

  entry.name = std::move(name);
  entry.description = query.get("description");
  entry.kind = kind;
  entry.host = url->host.empty() ? "127.0.0.1" : url->host;
  entry.port = *port;
  if (url->user) {
    entry.user = url->user->username;
    entry.password = url->user->password.value_or("");
  }
  // sqlite:///abs/path.db names an absolute file; sqlite://dir/file.db a relative one.
  bool absoluteSQLitePath = kind == DatabaseKind::SQLite && url->host.empty() && !url->path.empty() &&
                            url->path[0] == '/';
  entry.database = absoluteSQLitePath ? url->path : stripLeadingSlash(url->path);
  return entry;
}

MessageResult<SSHServerConfig> parseSSHDSN(std::string_view dsn) {
  auto url = net::parseUrl(dsn);
  if (!url) return make_unexpected("invalid SSH DSN: " + url.error().text());
  if (url->scheme != "ssh") return make_unexpected("invalid SSH DSN scheme: " + url->scheme);
  net::QueryValues query = url->query();
  std::string name = query.get("name");
  if (name.empty()) return make_unexpected("missing 'name' parameter in DSN");
  if (url->host.empty()) return make_unexpected("missing host in SSH DSN");
  auto port = parsePort(*url, 22, "SSH");
  if (!port) return make_unexpected(port.error());
  if (!url->user || url->user->username.empty()) {
    return make_unexpected("missing user in SSH DSN (format: ssh://user@host)");
  }
  std::string password = url->user->password.value_or("");
  std::string keyFile = query.get("key_file");
  if (keyFile.empty()) keyFile = query.get("key");
  if (password.empty() && keyFile.empty()) {
    return make_unexpected(
        strprintf("SSH DSN for '%s' must provide at least a password or key file parameter", name.c_str()));
  }
  bool insecure = false;
  if (query.has("insecure_ignore_host_key")) {
    std::string text = query.get("insecure_ignore_host_key");
    auto parsed = parseDSNBool(text);
    if (!parsed) {
      return make_unexpected(strprintf("invalid insecure_ignore_host_key value %s in SSH DSN: expected true or false",
                                       quote(text).c_str()));
    }
    insecure = *parsed;
  }

  SSHServerConfig entry;
  entry.name = std::move(name);
  entry.description = query.get("description");
  entry.host = url->host;
  entry.port = *port;
  entry.user = url->user->username;
  entry.password = std::move(password);
  entry.keyFile = std::move(keyFile);
  entry.insecureIgnoreHostKey = insecure;
  return entry;
}

MessageResult<RedisConfig> parseRedisDSN(std::string_view dsn) {
  auto url = net::parseUrl(dsn);
  if (!url) return make_unexpected("invalid Redis DSN: " + url.error().text());
  if (url->scheme != "redis" && url->scheme != "rediss") {
    return make_unexpected("invalid Redis DSN scheme: " + url->scheme);
  }
  net::QueryValues query = url->query();
  std::string name = query.get("name");
  if (name.empty()) return make_unexpected("missing 'name' parameter in DSN");
  auto port = parsePort(*url, 6379, "Redis");
  if (!port) return make_unexpected(port.error());

  int64_t database = 0;
  std::string databaseText = stripLeadingSlash(url->path);
  if (!databaseText.empty()) {
    if (parseDecimal(databaseText, database) != DecimalParse::Ok) {
      return make_unexpected(
          strprintf("invalid Redis database number '%s', expected 0-255", databaseText.c_str()));
    }
    if (database < 0 || database > 255) {
      return make_unexpected(strprintf("Redis database number %lld out of range, expected 0-255",
                                       static_cast<long long>(database)));
    }
  }

  bool tls = url->scheme == "rediss";
  if (!tls && query.has("tls")) {
    std::string text = query.get("tls");
    auto parsed = parseDSNBool(text);
    if (!parsed) {
      return make_unexpected(strprintf("invalid Redis tls parameter '%s': expected true or false", text.c_str()));
    }
    tls = *parsed;
  }

  RedisConfig entry;
  entry.name = std::move(name);
  entry.description = query.get("description");
  entry.host = url->host.empty() ? "127.0.0.1" : url->host;
  entry.port = *port;
  if (url->user) {
    entry.user = url->user->username;
    entry.password = url->user->password.value_or("");
  }
  entry.database = database;
  entry.tls = tls;
  return entry;
}

}  // namespace quenra::config
