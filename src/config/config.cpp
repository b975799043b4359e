/*
 * Converts database kinds to and from their spellings and loads the configuration in two layers,
 * the file first and the environment over it.
 */
#include "config/config.h"

#include <cstdlib>

#include "config/env.h"
#include "config/file.h"
#include "platform/path.h"

namespace quenra::config {

std::string_view databaseKindString(DatabaseKind kind) {
  switch (kind) {
    case DatabaseKind::MySQL: return "mysql";
    case DatabaseKind::Postgres: return "postgres";
    case DatabaseKind::SQLite: return "sqlite";
    default: return "unknown";
  }
}

int databaseKindDefaultPort(DatabaseKind kind) {
  switch (kind) {
    case DatabaseKind::MySQL: return 3306;
    case DatabaseKind::Postgres: return 5432;
    default: return 0;
  }
}

DatabaseKind parseDatabaseKind(std::string_view spelling) {
  if (spelling == "mysql") return DatabaseKind::MySQL;
  // Both spellings give one kind, so "postgresql" is written back as "postgres" by
  // databaseKindString.
  if (spelling == "postgres" || spelling == "postgresql") return DatabaseKind::Postgres;
  if (spelling == "sqlite") return DatabaseKind::SQLite;
  return DatabaseKind::Unknown;
}

std::string defaultConfigPath() {
  const char* explicitPath = std::getenv("QUENRA_CONFIG_PATH");
  if (explicitPath != nullptr && *explicitPath != '\0') return platform::expandTilde(explicitPath);
  std::string home = platform::homeDir();
  // Joining onto an empty home would give a path that does not lie under any home directory, so
  // load() passes the empty path on to loadFromFile instead.
  if (home.empty()) return {};
  return platform::joinPath(platform::joinPath(home, ".quenra"), "config.json");
}

Result<Config> loadWithConfigFile(const std::string& path) {
  auto config = loadFromFile(path);
  // A file that fails to load ends here, before the environment is read.
  if (!config) return config;
  if (auto s = overlayEnv(*config); !s) return fail(s.error());
  return config;
}

Result<Config> load() { return loadWithConfigFile(defaultConfigPath()); }

}  // namespace quenra::config
