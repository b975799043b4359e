/*
 * Builds the connection string of each engine from a database configuration, and hides passwords
 * in texts that may contain such strings. The builders share the percent escaping and query
 * encoding helpers, where each part of a URL has its own set of characters that may stay
 * unescaped. SQLite needs the most care, because its database value may be a plain file name or a
 * "file:" URI with parameters of its own. Redaction works separately: two scanners collect the
 * positions of passwords and one pass replaces them.
 */
#include "db/driver/conn_string.h"

#include <algorithm>
#include <cctype>

#include "core/format.h"

namespace quenra::db {
namespace {

using config::DatabaseConfig;
using config::DatabaseKind;

// Spelled out as ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up
// are escaped.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so a UTF-8 character becomes several escapes. With an empty keep list "a
// b+c" gives "a%20b%2Bc": the space is 0x20, split into the digits 2 and 0.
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

// Unlike percentDecode it also reads "+" as a space. An incomplete or invalid escape stays as it
// is, so "5%" and "%zz" come back unchanged.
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

}  // namespace

// Leaves "+" alone, since it means a space only in query strings: "a%2Fb+c" gives "a/b+c".
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {

std::vector<std::pair<std::string, std::string>> sortedParams(const std::map<std::string, std::string>& params) {
  return {params.begin(), params.end()};  // std::map iterates in key order
}

}  // namespace

// The kept characters differ by position: ":", "@" and "/" would end a user name or password, so
// they are escaped there, while a path may contain them. In a query component even "&", "=" and
// "+" are escaped, which lets decodeQuery recover the exact text.
std::string escapeUserInfo(std::string_view text) { return escapeKeeping(text, "$&+,;="); }
std::string escapePath(std::string_view text) { return escapeKeeping(text, "$&+,/:;=@"); }
std::string escapeQueryComponent(std::string_view text) { return escapeKeeping(text, ""); }

std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto sorted = pairs;
  // The sort is stable because a key may occur more than once, such as several "_pragma" entries,
  // and these must keep their given order.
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

// Splits at "&" and "=" before decoding, so an escaped "%26" stays inside its value. Empty parts
// are skipped and a key without "=" gets an empty value: "a=1&&b" gives (a, 1) and (b, "").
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
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" with 5432 gives "[::1]:5432".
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

// This is a DSN and not a URL, so user, password and database name are written without escapes;
// only the parameters are encoded.
std::string buildMySQLConnStr(const DatabaseConfig& cfg) {
  std::string dsn;
  if (!cfg.user.empty() || !cfg.password.empty()) {
    dsn += cfg.user;
    if (!cfg.password.empty()) dsn += ":" + cfg.password;
    dsn += "@";
  }
  dsn += "tcp(" + hostPort(cfg.host, cfg.port) + ")/" + cfg.database;
  std::vector<std::pair<std::string, std::string>> params = {{"allowNativePasswords", "true"}, {"parseTime", "true"}};
  for (const auto& [k, v] : cfg.params) {
    // The two fixed parameters win: configured values for them are dropped, which also avoids
    // duplicate keys.
    if (k != "allowNativePasswords" && k != "parseTime") params.emplace_back(k, v);
  }
  dsn += "?" + encodeQuery(params);
  return dsn;
}

// Escapes only what would change the meaning of a URI path, plus blanks and control characters.
// Slashes and bytes from 0x80 up stay: "a b?.db" gives "a%20b%3F.db".
std::string escapeSQLitePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c <= ' ' || c == 0x7F) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

SQLiteURI splitSQLiteURI(std::string_view uri) {
  SQLiteURI parts;
  // The fragment is cut off first, so a "?" behind "#" does not start a query. The fragment keeps
  // its "#", while the query loses its "?".
  size_t hash = uri.find('#');
  parts.fragment = hash == std::string_view::npos ? std::string_view() : uri.substr(hash);
  std::string_view rest = uri.substr(0, hash);
  size_t question = rest.find('?');
  parts.base = rest.substr(0, question);
  if (question != std::string_view::npos) parts.query = rest.substr(question + 1);
  return parts;
}

// The file name "my data.db" without parameters gives
// "file:my%20data.db?_pragma=busy_timeout%2860000%29".
std::string buildSQLiteConnStr(const DatabaseConfig& cfg) {
  constexpr std::string_view kPrefix = "file:";
  // A value that is a URI already keeps its own parameters; a file name is written as a URI path,
  // so that "?", "#", "%" and blanks in it name the file rather than start a query or an escape.
  std::string base;
  std::string_view ownQuery;
  std::string_view fragment;
  if (std::string_view(cfg.database).starts_with(kPrefix)) {
    SQLiteURI parts = splitSQLiteURI(cfg.database);
    base = std::string(parts.base);
    ownQuery = parts.query;
    fragment = parts.fragment;
  } else {
    // "file://" would read a path starting with "//" as an authority: an empty one comes first
    base = std::string(std::string_view(cfg.database).starts_with("//") ? "file://" : kPrefix) +
           escapeSQLitePath(cfg.database);
  }
  std::vector<std::pair<std::string, std::string>> params = sortedParams(cfg.params);
  // A busy timeout set in the URI or in the parameters suppresses the default of 60000
  // milliseconds.
  bool hasBusyTimeout = toLower(ownQuery).find("busy_timeout") != std::string::npos;
  for (const auto& [k, v] : params) {
    if (k == "_pragma" && toLower(v).find("busy_timeout") != std::string::npos) hasBusyTimeout = true;
  }
  if (!hasBusyTimeout) params.emplace_back("_pragma", "busy_timeout(60000)");
  // The URI's own query is copied unchanged and comes first, with the configured parameters after
  // it; the fragment has to stay last.
  std::string query(ownQuery);
  if (!params.empty()) query += (query.empty() ? "" : "&") + encodeQuery(params);
  return base + (query.empty() ? "" : "?" + query) + std::string(fragment);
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
  const bool uri = db.substr(0, 5) == "file:";
  if (uri) db.remove_prefix(5);
  // A prefix test, because in a URI such as "file::memory:?cache=shared" a query may follow the
  // name.
  if (db.substr(0, 8) == ":memory:") return true;
  auto mode = cfg.params.find("mode");
  if (mode != cfg.params.end() && mode->second == "memory") return true;
  // a URI of its own may ask for memory too
  if (!uri) return false;
  for (const auto& [k, v] : decodeQuery(splitSQLiteURI(cfg.database).query)) {
    if (k == "mode" && v == "memory") return true;
  }
  return false;
}

namespace {

bool isSchemeChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool isASCIISpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Where URL passwords stand: for each "scheme://" the user information runs to the last "@" of
// the authority (which ends at "/", "?", "#" or white space), the password from its first ":".
void findURLPasswords(std::string_view text, std::vector<std::pair<size_t, size_t>>& spans) {
  for (size_t at = text.find("://"); at != std::string_view::npos; at = text.find("://", at + 3)) {
    // Without a scheme character in front, "://" does not begin a URL.
    if (at == 0 || !isSchemeChar(text[at - 1])) continue;
    size_t begin = at + 3;
    size_t end = begin;
    size_t lastAt = std::string_view::npos;
    while (end < text.size() && text[end] != '/' && text[end] != '?' && text[end] != '#' && !isASCIISpace(text[end])) {
      // The last "@" counts, since a password written without escaping may contain one itself.
      if (text[end] == '@') lastAt = end;
      ++end;
    }
    if (lastAt == std::string_view::npos) continue;
    size_t colon = text.substr(begin, lastAt - begin).find(':');
    if (colon != std::string_view::npos && begin + colon + 1 < lastAt) spans.emplace_back(begin + colon + 1, lastAt);
  }
}

// Where the values of password= pairs stand (the key in any case, blanks around "=", the value
// quoted with backslash escapes or up to the next blank).
void findPasswordPairs(std::string_view text, std::vector<std::pair<size_t, size_t>>& spans) {
  constexpr std::string_view kKey = "password";
  // Positions found in the lower-case copy are used on the original text, so both must have the
  // same length.
  const std::string lower = toLower(text);
  for (size_t at = lower.find(kKey); at != std::string::npos; at = lower.find(kKey, at + kKey.size())) {
    if (at > 0 && (std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '_')) continue;
    size_t i = at + kKey.size();
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t begin = i;
    if (i < text.size() && (text[i] == '\'' || text[i] == '"')) {
      const char quote = text[i++];
      begin = i;
      while (i < text.size() && text[i] != quote) i += text[i] == '\\' ? 2 : 1;
      // A backslash as the last character makes the step of 2 overshoot the end by one; an
      // unterminated quote then runs to the end of the text.
      i = std::min(i, text.size());
    } else {
      while (i < text.size() && !isASCIISpace(text[i])) ++i;
    }
    if (i > begin) spans.emplace_back(begin, i);
  }
}

}  // namespace

std::string redactConnectionPasswords(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> spans;
  findURLPasswords(text, spans);
  findPasswordPairs(text, spans);
  // The two scanners append independently, so their spans may be out of order or overlap, and the
  // single pass below needs them by start.
  std::sort(spans.begin(), spans.end());
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (const auto& [begin, end] : spans) {
    if (end <= pos) continue;
    // For an overlapping span nothing is copied, as its start is already replaced. Spans 5 to 15
    // and 14 to 17 give two adjacent "***", and copying resumes at 17.
    out.append(text.substr(pos, std::max(begin, pos) - pos));
    out += "***";
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace quenra::db
