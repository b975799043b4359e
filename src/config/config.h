#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/error.h"

namespace quenra::config {

// A result whose failure is plain text, not yet an Error: the connection-string parsers and the
// entry normalisers return these, and the loader turns them into Configuration errors.
template <class T>
using MessageResult = tl::expected<T, std::string>;

enum class DatabaseKind : int {
  Unknown = 0,
  MySQL = 1,
  Postgres = 2,
  SQLite = 3,
};

// "mysql", "postgres", "sqlite"; "unknown" for anything else.
std::string_view databaseKindString(DatabaseKind kind);
// 3306, 5432, 0 for SQLite and unknown kinds.
int databaseKindDefaultPort(DatabaseKind kind);
// The accepted spellings, compared exactly: "mysql", "postgres", "postgresql", "sqlite".
DatabaseKind parseDatabaseKind(std::string_view spelling);

struct DatabaseConfig {
  std::string name;
  std::string description;
  DatabaseKind kind = DatabaseKind::Unknown;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;  // for SQLite the database file path
  std::map<std::string, std::string> params;
  bool confirmDestructive = false;
};

struct SSHServerConfig {
  std::string name;
  std::string description;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string keyFile;
  bool insecureIgnoreHostKey = false;
};

struct RedisConfig {
  std::string name;
  std::string description;
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  int64_t database = 0;
  bool tls = false;
};

struct ResearchConfig {
  std::string provider;
  std::string baseURL;
  std::string apiKey;
  std::string model;
  std::optional<int64_t> contextWindowTokens;
};

struct AdvisorConfig {
  std::string provider;
  std::string baseURL;
  std::string apiKey;
  std::string model;
  std::optional<int64_t> maxTurns;
  std::optional<int64_t> maxToolTurns;
  std::optional<int64_t> idleTTLMins;
  std::string dbPath;
};

// The whole configuration: built once at start, read-only afterwards. Every map key equals the
// name of its entry.
struct Config {
  bool agentTools = false;
  std::map<std::string, DatabaseConfig> databases;
  std::map<std::string, SSHServerConfig> sshServers;
  std::map<std::string, RedisConfig> redisInstances;
  std::optional<ResearchConfig> research;
  std::optional<AdvisorConfig> advisor;
  std::string webSearchAPIKey;
  std::string docsAPIKey;
};

// Reads the configuration file at defaultConfigPath() and lays the environment over it.
Result<Config> load();

// QUENRA_CONFIG_PATH when non-empty (a leading "~" expanded), otherwise <home>/.quenra/config.json;
// empty when the home directory is unknown.
std::string defaultConfigPath();

// loadFromFile, then overlayEnv; the first error of either is the result.
Result<Config> loadWithConfigFile(const std::string& path);

// Decodes a configuration file's text into `config` with one routine for both modes. Strict mode
// fails with a Configuration error on the first entry that a normaliser rejects; lenient mode writes
// "quenra: <reason>, entry will be skipped" to standard error and goes on. Malformed JSON or a value
// of the wrong type fails in both modes with the decoder's error (not yet kinded).
Status unmarshalInto(Config& config, std::string_view data, bool strict);
// The strict mode, used when loading the file.
Status unmarshalStrict(Config& config, std::string_view data);
// The lenient mode, for decoding a Config from JSON anywhere else.
Status unmarshalJSON(Config& config, std::string_view data);

}  // namespace quenra::config
