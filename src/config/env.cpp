#include "config/env.h"

#include <cstdlib>

#include "config/decimal.h"
#include "config/dsn.h"

namespace quenra::config {

namespace {

// The value of a variable; unset and empty both give "".
std::string envValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// A string setting overrides the file only when it has a value.
void applyEnvString(const std::string& name, const std::function<void(std::string)>& setter) {
  std::string value = envValue(name);
  if (!value.empty()) setter(std::move(value));
}

ResearchConfig& research(Config& config) {
  if (!config.research) config.research.emplace();
  return *config.research;
}

AdvisorConfig& advisor(Config& config) {
  if (!config.advisor) config.advisor.emplace();
  return *config.advisor;
}

// Replaces any entry of the same name whole.
template <class Entry>
void storeByName(std::map<std::string, Entry>& map, Entry entry) {
  std::string name = entry.name;
  map.insert_or_assign(std::move(name), std::move(entry));
}

}  // namespace

bool envBool(const std::string& name) {
  std::string value = toLower(envValue(name));
  return value == "1" || value == "yes" || value == "true";
}

std::vector<std::string> splitSemicolon(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    size_t semicolon = text.find(';');
    std::string_view piece = trimSpace(text.substr(0, semicolon));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (semicolon == std::string_view::npos) break;
    text.remove_prefix(semicolon + 1);
  }
  return pieces;
}

Status applyEnvIntSetting(const std::string& name, const std::function<void(int64_t)>& setter) {
  std::string value = envValue(name);
  if (value.empty()) return {};
  int64_t number = 0;
  if (auto result = parseDecimal(value, number); result != DecimalParse::Ok) {
    return fail(Error::kinded(ErrorKind::Configuration,
                              strprintf("invalid %s=%s: parsing %s: %s", name.c_str(), quote(value).c_str(),
                                        quote(value).c_str(), std::string(decimalParseReason(result)).c_str())));
  }
  setter(number);
  return {};
}

Status overlayEnv(Config& config) {
  // Present at all, even empty, it decides: an empty value switches the file's setting off.
  if (std::getenv("QUENRA_AGENT_TOOLS") != nullptr) config.agentTools = envBool("QUENRA_AGENT_TOOLS");

  applyEnvString("QUENRA_WEB_SEARCH_API_KEY", [&](std::string v) { config.webSearchAPIKey = std::move(v); });
  applyEnvString("QUENRA_DOCS_API_KEY", [&](std::string v) { config.docsAPIKey = std::move(v); });

  applyEnvString("QUENRA_RESEARCH_PROVIDER", [&](std::string v) { research(config).provider = std::move(v); });
  applyEnvString("QUENRA_RESEARCH_MODEL", [&](std::string v) { research(config).model = std::move(v); });
  applyEnvString("QUENRA_RESEARCH_API_KEY", [&](std::string v) { research(config).apiKey = std::move(v); });
  applyEnvString("QUENRA_RESEARCH_BASE_URL", [&](std::string v) { research(config).baseURL = std::move(v); });
  if (auto s = applyEnvIntSetting("QUENRA_RESEARCH_CONTEXT_WINDOW_TOKENS",
                                  [&](int64_t n) { research(config).contextWindowTokens = n; });
      !s) {
    return s;
  }

  applyEnvString("QUENRA_ADVISOR_PROVIDER", [&](std::string v) { advisor(config).provider = std::move(v); });
  applyEnvString("QUENRA_ADVISOR_MODEL", [&](std::string v) { advisor(config).model = std::move(v); });
  applyEnvString("QUENRA_ADVISOR_API_KEY", [&](std::string v) { advisor(config).apiKey = std::move(v); });
  applyEnvString("QUENRA_ADVISOR_BASE_URL", [&](std::string v) { advisor(config).baseURL = std::move(v); });
  const std::pair<const char*, std::optional<int64_t> AdvisorConfig::*> advisorIntegers[] = {
      {"QUENRA_ADVISOR_MAX_TURNS", &AdvisorConfig::maxTurns},
      {"QUENRA_ADVISOR_MAX_TOOL_TURNS", &AdvisorConfig::maxToolTurns},
      {"QUENRA_ADVISOR_IDLE_TTL_MINS", &AdvisorConfig::idleTTLMins},
  };
  for (const auto& [name, member] : advisorIntegers) {
    if (auto s = applyEnvIntSetting(name, [&](int64_t n) { advisor(config).*member = n; }); !s) return s;
  }
  applyEnvString("QUENRA_ADVISOR_DB_PATH", [&](std::string v) { advisor(config).dbPath = std::move(v); });

  if (auto s = overlayParsedCollection<DatabaseConfig>(
          envValue("QUENRA_DATABASES"), "QUENRA_DATABASES", "database DSN", parseDatabaseDSN,
          [&](DatabaseConfig entry) { storeByName(config.databases, std::move(entry)); });
      !s) {
    return s;
  }
  if (auto s = overlayParsedCollection<SSHServerConfig>(
          envValue("QUENRA_SSH_SERVERS"), "QUENRA_SSH_SERVERS", "SSH DSN", parseSSHDSN,
          [&](SSHServerConfig entry) { storeByName(config.sshServers, std::move(entry)); });
      !s) {
    return s;
  }
  return overlayParsedCollection<RedisConfig>(
      envValue("QUENRA_REDIS"), "QUENRA_REDIS", "Redis DSN", parseRedisDSN,
      [&](RedisConfig entry) { storeByName(config.redisInstances, std::move(entry)); });
}

}  // namespace quenra::config
