/*
 * Describes the configured connections as text, one line for each. The describe functions build an
 * address and a list of notes, and withNotes joins the two. A password shows up only as the note
 * "password set", so new fields that hold secrets should be handled the same way.
 */
#include "config/display.h"

#include <vector>

#include "core/format.h"
#include "net/url.h"

namespace quenra::config {

namespace {

// scheme://user@host:port/path, the user name escaped as in a URL and no password.
std::string address(std::string_view scheme, const std::string& user, const std::string& host, int64_t port,
                    const std::string& path) {
  net::Url url;
  url.scheme = std::string(scheme);
  // An empty user leaves the user part out altogether.
  if (!user.empty()) url.user = net::UserInfo{user, std::nullopt};
  url.host = host;
  // Port 0 means none was given, so the address ends at the host.
  if (port != 0) url.port = std::to_string(port);
  url.path = path;
  return url.toString();
}

// Notes "a" and "b" turn "text" into "text (a, b)"; without notes no brackets are added.
std::string withNotes(std::string text, const std::vector<std::string>& notes) {
  if (notes.empty()) return text;
  text += " (";
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) text += ", ";
    text += notes[i];
  }
  return text + ")";
}

}  // namespace

std::string describeDatabase(const DatabaseConfig& entry) {
  std::vector<std::string> notes;
  if (!entry.password.empty()) notes.emplace_back("password set");
  if (entry.confirmDestructive) notes.emplace_back("confirm destructive");
  // A SQLite database is a file; its host and port mean nothing.
  if (entry.kind == DatabaseKind::SQLite) return withNotes("sqlite:" + entry.database, notes);
  // The slash is added only with a name, so an entry without a database does not end in a bare
  // "/".
  std::string path = entry.database.empty() ? std::string() : "/" + entry.database;
  return withNotes(address(databaseKindString(entry.kind), entry.user, entry.host, entry.port, path), notes);
}

std::string describeSSHServer(const SSHServerConfig& entry) {
  std::vector<std::string> notes;
  if (!entry.keyFile.empty()) notes.push_back("key file " + entry.keyFile);
  if (!entry.password.empty()) notes.emplace_back("password set");
  if (entry.insecureIgnoreHostKey) notes.emplace_back("host key not verified");
  return withNotes(address("ssh", entry.user, entry.host, entry.port, ""), notes);
}

std::string describeRedis(const RedisConfig& entry) {
  std::vector<std::string> notes;
  if (!entry.password.empty()) notes.emplace_back("password set");
  return withNotes(address(entry.tls ? "rediss" : "redis", entry.user, entry.host, entry.port,
                           "/" + std::to_string(entry.database)),
                   notes);
}

std::string describeConnections(const Config& config) {
  std::string out;
  // A std::map is walked in key order, so entries come out sorted by name within their group and
  // the text is the same for the same configuration. With no entries at all the result is empty.
  for (const auto& [name, entry] : config.databases) {
    out += "database " + quote(name) + ": " + describeDatabase(entry) + "\n";
  }
  for (const auto& [name, entry] : config.sshServers) {
    out += "SSH server " + quote(name) + ": " + describeSSHServer(entry) + "\n";
  }
  for (const auto& [name, entry] : config.redisInstances) {
    out += "Redis " + quote(name) + ": " + describeRedis(entry) + "\n";
  }
  return out;
}

}  // namespace quenra::config
