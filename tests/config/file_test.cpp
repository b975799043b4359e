#include "config/file.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config_test_support.h"

namespace quenra::config {
namespace {

using testing::ConfigEnvTest;

void expectEmpty(const Config& config) {
  EXPECT_FALSE(config.agentTools);
  EXPECT_TRUE(config.databases.empty());
  EXPECT_TRUE(config.sshServers.empty());
  EXPECT_TRUE(config.redisInstances.empty());
  EXPECT_FALSE(config.research.has_value());
  EXPECT_FALSE(config.advisor.has_value());
  EXPECT_EQ(config.webSearchAPIKey, "");
  EXPECT_EQ(config.docsAPIKey, "");
}

class LoadFromFileTest : public ConfigEnvTest {};

TEST_F(LoadFromFileTest, MissingFileAndEmptyPathGiveTheEmptyConfiguration) {
  auto missing = loadFromFile((dir() / "nope" / "config.json").string());
  ASSERT_TRUE(missing) << missing.error().text();
  expectEmpty(*missing);
  auto noPath = loadFromFile("");
  ASSERT_TRUE(noPath);
  expectEmpty(*noPath);
  auto emptyObject = loadFromFile(writeFile("empty-object.json", " {} \n"));
  ASSERT_TRUE(emptyObject) << emptyObject.error().text();
  expectEmpty(*emptyObject);
}

TEST_F(LoadFromFileTest, MalformedFilesAreDecodeErrorsNamingThePath) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty.json", ""},
      {"blank.json", " \n\t "},
      {"bom.json", "\xEF\xBB\xBF{}"},
      {"truncated.json", "{\"agent_tools\": tru"},
      {"trailing.json", "{} {}"},
      {"array.json", "[]"},
      {"string-port.json", R"({"databases":[{"name":"a","kind":"mysql","port":"3306"}]})"},
      {"float-port.json", R"({"databases":[{"name":"a","kind":"mysql","port":3306.5}]})"},
      {"exponent-port.json", R"({"databases":[{"name":"a","kind":"mysql","port":1e3}]})"},
      {"huge-port.json", R"({"databases":[{"name":"a","kind":"mysql","port":18446744073709551615}]})"},
      {"bool-as-string.json", R"({"agent_tools":"true"})"},
      {"object-list.json", R"({"databases":{"name":"a"}})"},
      {"scalar-entry.json", R"({"redis":[5]})"},
      {"research-array.json", R"({"research":[]})"},
      {"param-number.json", R"({"databases":[{"name":"a","kind":"mysql","params":{"x":1}}]})"},
      {"ttl-float.json", R"({"advisor":{"idle_ttl_mins":1.5}})"},
      // beyond a double: the reader reports it like any other malformed number
      {"overflow-port.json", R"({"databases":[{"name":"a","kind":"mysql","port":1e400}]})"},
      {"overflow-unknown-key.json", R"({"x":-1e999999})"},
  };
  for (const auto& [name, contents] : cases) {
    SCOPED_TRACE(name);
    std::string path = writeFile(name, contents);
    auto config = loadFromFile(path);
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().hasKind(ErrorKind::Decode));
    EXPECT_EQ(config.error().text().rfind("Decode error: failed to parse config file " + path + ": ", 0), 0u)
        << config.error().text();
  }
}

TEST_F(LoadFromFileTest, AWrongTypeRejectsTheFileBeforeAnyEntryIsChecked) {
  // The first entry would fail its check, but the type error in the second wins.
  auto config = loadFromFile(writeFile("c.json", R"({"databases":[{"name":""},{"name":"b","port":"x"}]})"));
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().hasKind(ErrorKind::Decode)) << config.error().text();
}

TEST_F(LoadFromFileTest, DecodeErrorsNeverQuoteSecrets) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"docs_api_key": sk-live-0123456789})", "sk-live"},
      {R"({"web_search_api_key": "tvly-abc\q"})", "tvly"},
      {R"({"databases":[{"name":"a","kind":"mysql","password":987654321}]})", "987654321"},
      {R"({"research":{"api_key":424242}})", "424242"},
  };
  for (const auto& [contents, secret] : cases) {
    SCOPED_TRACE(contents);
    auto config = loadFromFile(writeFile("secret.json", contents));
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().text().find(secret), std::string::npos) << config.error().text();
  }
}

TEST_F(LoadFromFileTest, ADirectoryCannotBeRead) {
  std::filesystem::create_directories(dir() / "config-dir");
  std::string path = (dir() / "config-dir").string();
  auto config = loadFromFile(path);
  ASSERT_FALSE(config);
  EXPECT_TRUE(config.error().hasKind(ErrorKind::Configuration));
  EXPECT_EQ(config.error().text(),
            "Configuration error: failed to read config file " + path + ": read " + path + ": is a directory");
}

TEST_F(LoadFromFileTest, ReadsEveryKeyOfTheFile) {
  std::string path = writeFile("full.json", R"({
    "agent_tools": true,
    "web_search_api_key": "web-key",
    "docs_api_key": "docs-key",
    "unknown_top": {"anything": [1, 2]},
    "research": {"provider": "anthropic", "base_url": "http://r", "api_key": "rk", "model": "m1",
                 "context_window_tokens": 200000},
    "advisor": {"provider": "openai", "base_url": "http://a", "api_key": "ak", "model": "m2",
                "max_turns": 0, "max_tool_turns": 7, "idle_ttl_mins": 30, "db_path": "/tmp/a.db"},
    "databases": [
      {"name": "main", "description": "Main", "kind": "postgresql", "host": "db", "port": 6543, "user": "app",
       "password": "pw", "database": "appdb", "params": {"sslmode": "disable", "nullvalue": null},
       "confirm_destructive": true, "extra": 1},
      {"name": "lite", "kind": "sqlite", "database": "/tmp/x.db"}
    ],
    "ssh_servers": [{"name": "web", "host": "web1", "user": "deploy", "key_file": "/k", "insecure_ignore_host_key": true}],
    "redis": [{"name": "cache", "password": "rp", "database": 3, "tls": true, "user": "u"}]
  })");
  auto config = loadFromFile(path);
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_TRUE(config->agentTools);
  EXPECT_EQ(config->webSearchAPIKey, "web-key");
  EXPECT_EQ(config->docsAPIKey, "docs-key");
  ASSERT_TRUE(config->research);
  EXPECT_EQ(config->research->provider, "anthropic");
  EXPECT_EQ(config->research->baseURL, "http://r");
  EXPECT_EQ(config->research->apiKey, "rk");
  EXPECT_EQ(config->research->model, "m1");
  EXPECT_EQ(config->research->contextWindowTokens, 200000);
  ASSERT_TRUE(config->advisor);
  EXPECT_EQ(config->advisor->maxTurns, 0);  // present zero, not absent
  EXPECT_EQ(config->advisor->maxToolTurns, 7);
  EXPECT_EQ(config->advisor->idleTTLMins, 30);
  EXPECT_EQ(config->advisor->dbPath, "/tmp/a.db");

  ASSERT_EQ(config->databases.size(), 2u);
  const DatabaseConfig& main = config->databases.at("main");
  EXPECT_EQ(main.name, "main");
  EXPECT_EQ(main.description, "Main");
  EXPECT_EQ(main.kind, DatabaseKind::Postgres);
  EXPECT_EQ(main.host, "db");
  EXPECT_EQ(main.port, 6543);
  EXPECT_EQ(main.user, "app");
  EXPECT_EQ(main.password, "pw");
  EXPECT_EQ(main.database, "appdb");
  EXPECT_EQ(main.params, (std::map<std::string, std::string>{{"nullvalue", ""}, {"sslmode", "disable"}}));
  EXPECT_TRUE(main.confirmDestructive);
  const DatabaseConfig& lite = config->databases.at("lite");
  EXPECT_EQ(lite.kind, DatabaseKind::SQLite);
  EXPECT_EQ(lite.host, "127.0.0.1");
  EXPECT_EQ(lite.port, 0);
  EXPECT_TRUE(lite.params.empty());

  const SSHServerConfig& web = config->sshServers.at("web");
  EXPECT_EQ(web.port, 22);
  EXPECT_EQ(web.keyFile, "/k");
  EXPECT_TRUE(web.insecureIgnoreHostKey);
  const RedisConfig& cache = config->redisInstances.at("cache");
  EXPECT_EQ(cache.host, "127.0.0.1");
  EXPECT_EQ(cache.port, 6379);
  EXPECT_EQ(cache.user, "u");
  EXPECT_EQ(cache.password, "rp");
  EXPECT_EQ(cache.database, 3);
  EXPECT_TRUE(cache.tls);
}

TEST_F(LoadFromFileTest, KeysMatchWithoutCaseAndAnExactMatchWins) {
  auto config = loadFromFile(writeFile("case.json", R"({
    "Agent_Tools": true,
    "DOCS_API_KEY": "loose", "docs_api_key": "exact",
    "Databases": [{"NAME": "m", "Kind": "mysql", "Port": 3307, "name": "exact-name"}],
    "RESEARCH": {"Model": "x"}
  })"));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_TRUE(config->agentTools);
  EXPECT_EQ(config->docsAPIKey, "exact");
  ASSERT_EQ(config->databases.count("exact-name"), 1u);
  EXPECT_EQ(config->databases.at("exact-name").port, 3307);
  ASSERT_TRUE(config->research);
  EXPECT_EQ(config->research->model, "x");
}

TEST_F(LoadFromFileTest, NullLeavesDefaults) {
  auto config = loadFromFile(writeFile("null.json", R"({
    "agent_tools": null, "research": null, "advisor": {"max_turns": null, "model": null},
    "databases": [{"name": "m", "kind": "mysql", "port": null, "host": null, "params": null}],
    "redis": null
  })"));
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_FALSE(config->agentTools);
  EXPECT_FALSE(config->research.has_value());
  ASSERT_TRUE(config->advisor.has_value());
  EXPECT_FALSE(config->advisor->maxTurns.has_value());
  const DatabaseConfig& m = config->databases.at("m");
  EXPECT_EQ(m.port, 3306);
  EXPECT_EQ(m.host, "127.0.0.1");
  EXPECT_TRUE(config->redisInstances.empty());
}

TEST_F(LoadFromFileTest, TheLaterOfTwoEntriesWithOneNameWins) {
  auto config = loadFromFile(writeFile("dup.json", R"({"databases": [
    {"name": "main", "kind": "mysql", "host": "first", "confirm_destructive": true},
    {"name": "main", "kind": "postgres", "host": "second"}]})"));
  ASSERT_TRUE(config) << config.error().text();
  ASSERT_EQ(config->databases.size(), 1u);
  EXPECT_EQ(config->databases.at("main").host, "second");
  EXPECT_EQ(config->databases.at("main").kind, DatabaseKind::Postgres);
  EXPECT_FALSE(config->databases.at("main").confirmDestructive);
}

TEST_F(LoadFromFileTest, ARejectedEntryStopsTheLoadWithItsMessage) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"databases":[{"name":"main","kind":"mysql","port":70000}]})",
       "Configuration error: database \"main\": port 70000 out of range (1-65535)"},
      {R"({"databases":[{"name":"main","kind":"MySQL"}]})",
       "Configuration error: database \"main\": missing or unknown 'kind'"},
      {R"({"databases":[{"name":"main","kind":5}]})", "Configuration error: database \"main\": missing or unknown 'kind'"},
      {R"({"databases":[{"name":"main","kind":null}]})",
       "Configuration error: database \"main\": missing or unknown 'kind'"},
      {R"({"databases":[null]})", "Configuration error: database entry missing 'name'"},
      {R"({"ssh_servers":[{"name":"s","host":"h","user":"u"}]})",
       "Configuration error: SSH server \"s\": must provide 'password' or 'key_file'"},
      {R"({"redis":[{"name":"r","database":256}]})", "Configuration error: Redis \"r\": database 256 out of range (0-255)"},
      // entries are checked databases first, then SSH servers, then Redis
      {R"({"redis":[{"name":""}],"databases":[{"name":"d"}]})",
       "Configuration error: database \"d\": missing or unknown 'kind'"},
  };
  for (const auto& [contents, message] : cases) {
    SCOPED_TRACE(contents);
    auto config = loadFromFile(writeFile("bad.json", contents));
    ASSERT_FALSE(config);
    EXPECT_TRUE(config.error().hasKind(ErrorKind::Configuration));
    EXPECT_EQ(config.error().text(), message);
    EXPECT_EQ(config.error().cause(), nullptr);
  }
}

TEST_F(LoadFromFileTest, LenientDecodingSkipsRejectedEntriesWithADiagnostic) {
  Config config;
  config.databases["stale"] = DatabaseConfig{};  // replaced by the decoded list
  ::testing::internal::CaptureStderr();
  auto status = unmarshalJSON(config, R"({"agent_tools": true, "databases":[
      {"name":"main","kind":"mysql","port":70000}, {"name":"ok","kind":"sqlite"}],
      "redis":[{"name":"r","database":-1}, {"name":"r2"}]})");
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_TRUE(config.agentTools);
  EXPECT_EQ(config.databases.size(), 1u);
  EXPECT_EQ(config.databases.count("ok"), 1u);
  EXPECT_EQ(config.redisInstances.size(), 1u);
  EXPECT_EQ(config.redisInstances.count("r2"), 1u);
  EXPECT_NE(stderrText.find(" quenra: database \"main\": port 70000 out of range (1-65535), entry will be skipped\n"),
            std::string::npos)
      << stderrText;
  EXPECT_NE(stderrText.find(" quenra: Redis \"r\": database -1 out of range (0-255), entry will be skipped\n"),
            std::string::npos)
      << stderrText;

  // Strict mode through the same routine stops at the first.
  Config strict;
  auto strictStatus = unmarshalStrict(strict, R"({"databases":[{"name":"main","kind":"mysql","port":70000}]})");
  ASSERT_FALSE(strictStatus);
  EXPECT_EQ(strictStatus.error().text(), "Configuration error: database \"main\": port 70000 out of range (1-65535)");

  // A decoding failure is a failure in both modes.
  Config lenient;
  EXPECT_FALSE(unmarshalJSON(lenient, R"({"databases":[{"name":"main","port":"x"}]})"));
  EXPECT_FALSE(unmarshalJSON(lenient, "\xEF\xBB\xBF{}"));
}

struct DatabaseNormalizeCase {
  const char* label;
  DatabaseConfig entry;
  const char* error;  // nullptr: accepted
  int64_t port;
};

TEST(NormalizeDatabaseConfig, ChecksInOrder) {
  auto db = [](const char* name, DatabaseKind kind, int64_t port) {
    DatabaseConfig e;
    e.name = name;
    e.kind = kind;
    e.port = port;
    return e;
  };
  const DatabaseNormalizeCase cases[] = {
      {"no name", db("", DatabaseKind::Unknown, 70000), "database entry missing 'name'", 0},
      {"no kind", db("x", DatabaseKind::Unknown, 70000), "database \"x\": missing or unknown 'kind'", 0},
      {"quoted name", db("a\"b\n", DatabaseKind::Unknown, 0), "database \"a\\\"b\\n\": missing or unknown 'kind'", 0},
      {"mysql default", db("m", DatabaseKind::MySQL, 0), nullptr, 3306},
      {"postgres default", db("p", DatabaseKind::Postgres, 0), nullptr, 5432},
      {"sqlite keeps 0", db("s", DatabaseKind::SQLite, 0), nullptr, 0},
      {"sqlite unchecked", db("s", DatabaseKind::SQLite, 70000), nullptr, 70000},
      {"too high", db("main", DatabaseKind::MySQL, 70000), "database \"main\": port 70000 out of range (1-65535)", 0},
      {"negative", db("main", DatabaseKind::Postgres, -1), "database \"main\": port -1 out of range (1-65535)", 0},
      {"highest", db("main", DatabaseKind::Postgres, 65535), nullptr, 65535},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto result = normalizeDatabaseConfig(c.entry);
    if (c.error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      continue;
    }
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->port, c.port);
    EXPECT_EQ(result->host, "127.0.0.1");
  }
}

TEST(NormalizeSSHServerConfig, ChecksInOrder) {
  auto ssh = [](const char* name, const char* host, const char* user, const char* password, const char* key,
                int64_t port) {
    SSHServerConfig e;
    e.name = name;
    e.host = host;
    e.user = user;
    e.password = password;
    e.keyFile = key;
    e.port = port;
    return e;
  };
  const std::pair<SSHServerConfig, const char*> cases[] = {
      {ssh("", "", "", "", "", 0), "SSH server entry missing 'name'"},
      {ssh("s", "", "", "", "", 0), "SSH server \"s\": missing 'host'"},
      {ssh("s", "h", "", "", "", 0), "SSH server \"s\": missing 'user'"},
      {ssh("s", "h", "u", "", "", 70000), "SSH server \"s\": must provide 'password' or 'key_file'"},
      {ssh("s", "h", "u", "", "/k", 70000), "SSH server \"s\": port 70000 out of range (1-65535)"},
      {ssh("s", "h", "u", "pw", "", -5), "SSH server \"s\": port -5 out of range (1-65535)"},
      {ssh("s", "h", "u", "", "/k", 0), nullptr},
      {ssh("s", "h", "u", "pw", "", 2222), nullptr},
  };
  for (const auto& [entry, error] : cases) {
    auto result = normalizeSSHServerConfig(entry);
    if (error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->port, entry.port == 0 ? 22 : entry.port);
    }
  }
}

TEST(NormalizeRedisConfig, ChecksInOrder) {
  auto redis = [](const char* name, int64_t port, int64_t database) {
    RedisConfig e;
    e.name = name;
    e.port = port;
    e.database = database;
    return e;
  };
  const std::pair<RedisConfig, const char*> cases[] = {
      {redis("", 0, 0), "Redis entry missing 'name'"},
      {redis("r", 70000, 300), "Redis \"r\": port 70000 out of range (1-65535)"},
      {redis("r", 0, -1), "Redis \"r\": database -1 out of range (0-255)"},
      {redis("r", 0, 256), "Redis \"r\": database 256 out of range (0-255)"},
      {redis("r", 0, 0), nullptr},
      {redis("r", 6380, 255), nullptr},
  };
  for (const auto& [entry, error] : cases) {
    auto result = normalizeRedisConfig(entry);
    if (error != nullptr) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->host, "127.0.0.1");
      EXPECT_EQ(result->port, entry.port == 0 ? 6379 : entry.port);
    }
  }
}

}  // namespace
}  // namespace quenra::config
