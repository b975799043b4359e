#include "config/env.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/dsn.h"
#include "config_test_support.h"

namespace quenra::config {
namespace {

using testing::ConfigEnvTest;

class EnvTest : public ConfigEnvTest {};

TEST_F(EnvTest, EnvBoolAcceptsOneYesTrueInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"1", true},   {"yes", true}, {"YES", true},  {"true", true}, {"True", true}, {"tRuE", true},
      {"0", false},  {"no", false}, {"", false},    {" yes", false}, {"yes ", false}, {"on", false},
      {"2", false},  {"t", false},  {"y", false},
  };
  for (const auto& [value, expected] : cases) {
    setEnv("QUENRA_TEST_BOOL", value);
    EXPECT_EQ(envBool("QUENRA_TEST_BOOL"), expected) << '"' << value << '"';
  }
  unsetEnv("QUENRA_TEST_BOOL");
  EXPECT_FALSE(envBool("QUENRA_TEST_BOOL"));
}

TEST_F(EnvTest, SplitSemicolonTrimsAndDropsEmptyPieces) {
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {"", {}},
      {" ; ;  \t;", {}},
      {"a", {"a"}},
      {"a;b", {"a", "b"}},
      {" a ; ;b ;", {"a", "b"}},
      {"\tmysql://h/d?name=x\n;redis://h?name=r", {"mysql://h/d?name=x", "redis://h?name=r"}},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(splitSemicolon(text), expected) << '"' << text << '"';
  }
}

TEST_F(EnvTest, IntegerVariables) {
  struct Case {
    const char* value;
    std::optional<int64_t> stored;  // nullopt: an error
    const char* error;
  };
  const Case cases[] = {
      {"12", 12, nullptr},
      {"-3", -3, nullptr},
      {"+4", 4, nullptr},
      {"0", 0, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {" 5", std::nullopt, "invalid QUENRA_ADVISOR_MAX_TURNS=\" 5\": parsing \" 5\": invalid syntax"},
      {"5 ", std::nullopt, "invalid QUENRA_ADVISOR_MAX_TURNS=\"5 \": parsing \"5 \": invalid syntax"},
      {"1.5", std::nullopt, "invalid QUENRA_ADVISOR_MAX_TURNS=\"1.5\": parsing \"1.5\": invalid syntax"},
      {"x", std::nullopt, "invalid QUENRA_ADVISOR_MAX_TURNS=\"x\": parsing \"x\": invalid syntax"},
      {"+", std::nullopt, "invalid QUENRA_ADVISOR_MAX_TURNS=\"+\": parsing \"+\": invalid syntax"},
      {"0x10", std::nullopt, "invalid QUENRA_ADVISOR_MAX_TURNS=\"0x10\": parsing \"0x10\": invalid syntax"},
      {"9223372036854775808", std::nullopt,
       "invalid QUENRA_ADVISOR_MAX_TURNS=\"9223372036854775808\": parsing \"9223372036854775808\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setEnv("QUENRA_ADVISOR_MAX_TURNS", c.value);
    Config config;
    auto status = overlayEnv(config);
    if (c.stored) {
      ASSERT_TRUE(status) << status.error().text();
      ASSERT_TRUE(config.advisor);
      EXPECT_EQ(config.advisor->maxTurns, *c.stored);
    } else {
      ASSERT_FALSE(status);
      EXPECT_TRUE(status.error().hasKind(ErrorKind::Configuration));
      EXPECT_EQ(status.error().text(), std::string("Configuration error: ") + c.error);
    }
  }
}

TEST_F(EnvTest, AnEmptyIntegerVariableChangesNothing) {
  setEnv("QUENRA_ADVISOR_MAX_TURNS", "");
  setEnv("QUENRA_RESEARCH_CONTEXT_WINDOW_TOKENS", "");
  Config config;
  ASSERT_TRUE(overlayEnv(config));
  EXPECT_FALSE(config.advisor.has_value());
  EXPECT_FALSE(config.research.has_value());

  int calls = 0;
  ASSERT_TRUE(applyEnvIntSetting("QUENRA_ADVISOR_MAX_TURNS", [&](int64_t) { ++calls; }));
  unsetEnv("QUENRA_ADVISOR_MAX_TURNS");
  ASSERT_TRUE(applyEnvIntSetting("QUENRA_ADVISOR_MAX_TURNS", [&](int64_t) { ++calls; }));
  EXPECT_EQ(calls, 0);
}

TEST_F(EnvTest, StringAndIntegerSettingsOverrideTheFile) {
  setEnv("QUENRA_WEB_SEARCH_API_KEY", "env-web");
  setEnv("QUENRA_DOCS_API_KEY", "");  // empty: the file's value stays
  setEnv("QUENRA_RESEARCH_PROVIDER", "gemini");
  setEnv("QUENRA_RESEARCH_MODEL", "rm");
  setEnv("QUENRA_RESEARCH_API_KEY", "rk");
  setEnv("QUENRA_RESEARCH_BASE_URL", "http://r");
  setEnv("QUENRA_RESEARCH_CONTEXT_WINDOW_TOKENS", "64000");
  setEnv("QUENRA_ADVISOR_MAX_TOOL_TURNS", "0");
  setEnv("QUENRA_ADVISOR_IDLE_TTL_MINS", "15");
  setEnv("QUENRA_ADVISOR_DB_PATH", "/tmp/adv.db");
  Config config;
  config.webSearchAPIKey = "file-web";
  config.docsAPIKey = "file-docs";
  config.advisor = AdvisorConfig{};
  config.advisor->model = "file-model";
  ASSERT_TRUE(overlayEnv(config));
  EXPECT_EQ(config.webSearchAPIKey, "env-web");
  EXPECT_EQ(config.docsAPIKey, "file-docs");
  ASSERT_TRUE(config.research);
  EXPECT_EQ(config.research->provider, "gemini");
  EXPECT_EQ(config.research->model, "rm");
  EXPECT_EQ(config.research->apiKey, "rk");
  EXPECT_EQ(config.research->baseURL, "http://r");
  EXPECT_EQ(config.research->contextWindowTokens, 64000);
  ASSERT_TRUE(config.advisor);
  EXPECT_EQ(config.advisor->model, "file-model");
  EXPECT_FALSE(config.advisor->maxTurns.has_value());
  EXPECT_EQ(config.advisor->maxToolTurns, 0);
  EXPECT_EQ(config.advisor->idleTTLMins, 15);
  EXPECT_EQ(config.advisor->dbPath, "/tmp/adv.db");
}

TEST_F(EnvTest, AnAdvisorStringCreatesTheRecord) {
  const char* variables[] = {"QUENRA_ADVISOR_PROVIDER", "QUENRA_ADVISOR_MODEL", "QUENRA_ADVISOR_API_KEY",
                             "QUENRA_ADVISOR_BASE_URL", "QUENRA_ADVISOR_DB_PATH"};
  for (const char* name : variables) {
    SCOPED_TRACE(name);
    setEnv(name, "v");
    Config config;
    ASSERT_TRUE(overlayEnv(config));
    EXPECT_TRUE(config.advisor.has_value());
    EXPECT_FALSE(config.research.has_value());
    unsetEnv(name);
  }
}

TEST_F(EnvTest, AgentToolsVariableDecidesWheneverItExists) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true},  // unset: the file's true stays
      {"0", false}, {"no", false}, {"", false}, {"false", false},
      {"YES", true}, {"True", true}, {"1", true},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value.value_or("<unset>"));
    if (value) setEnv("QUENRA_AGENT_TOOLS", *value);
    else unsetEnv("QUENRA_AGENT_TOOLS");
    Config config;
    config.agentTools = true;
    ASSERT_TRUE(overlayEnv(config));
    EXPECT_EQ(config.agentTools, expected);
  }
  setEnv("QUENRA_AGENT_TOOLS", "yes");
  Config off;
  ASSERT_TRUE(overlayEnv(off));
  EXPECT_TRUE(off.agentTools);
}

TEST_F(EnvTest, TheOverlayStopsAtTheFirstBadVariableInItsOrder) {
  setEnv("QUENRA_RESEARCH_PROVIDER", "anthropic");                 // 4: applied
  setEnv("QUENRA_RESEARCH_CONTEXT_WINDOW_TOKENS", "lots");         // 8: stops here
  setEnv("QUENRA_ADVISOR_PROVIDER", "openai");                     // 9: never reached
  setEnv("QUENRA_ADVISOR_MAX_TURNS", "x");
  setEnv("QUENRA_DATABASES", "bogus://h?name=x");
  Config config;
  auto status = overlayEnv(config);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "Configuration error: invalid QUENRA_RESEARCH_CONTEXT_WINDOW_TOKENS=\"lots\": parsing \"lots\": invalid syntax");
  ASSERT_TRUE(config.research);
  EXPECT_EQ(config.research->provider, "anthropic");
  EXPECT_FALSE(config.advisor.has_value());

  unsetEnv("QUENRA_RESEARCH_CONTEXT_WINDOW_TOKENS");
  Config second;
  status = overlayEnv(second);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "Configuration error: invalid QUENRA_ADVISOR_MAX_TURNS=\"x\": parsing \"x\": invalid syntax");

  unsetEnv("QUENRA_ADVISOR_MAX_TURNS");
  setEnv("QUENRA_SSH_SERVERS", "ssh://h?name=s");
  setEnv("QUENRA_REDIS", "redis://h");
  Config third;
  status = overlayEnv(third);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "Configuration error: invalid database DSN \"bogus://h?name=x\" from QUENRA_DATABASES: "
            "unsupported database scheme: bogus");

  unsetEnv("QUENRA_DATABASES");
  Config fourth;
  status = overlayEnv(fourth);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "Configuration error: invalid SSH DSN \"ssh://h?name=s\" from QUENRA_SSH_SERVERS: "
            "missing user in SSH DSN (format: ssh://user@host)");

  unsetEnv("QUENRA_SSH_SERVERS");
  Config fifth;
  status = overlayEnv(fifth);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "Configuration error: invalid Redis DSN \"redis://h\" from QUENRA_REDIS: missing 'name' parameter in DSN");
}

TEST_F(EnvTest, ConnectionStringsReplaceEntriesWhole) {
  Config config;
  DatabaseConfig fileMain;
  fileMain.name = "main";
  fileMain.kind = DatabaseKind::MySQL;
  fileMain.description = "from the file";
  fileMain.confirmDestructive = true;
  fileMain.params = {{"charset", "utf8"}};
  config.databases["main"] = fileMain;
  DatabaseConfig fileOther = fileMain;
  fileOther.name = "other";
  config.databases["other"] = fileOther;

  setEnv("QUENRA_DATABASES",
         " postgres://app@db/app?name=main ; ;sqlite:///tmp/x.db?name=lite;mysql://h/first?name=twice;"
         "mysql://h/second?name=twice ");
  setEnv("QUENRA_SSH_SERVERS", "ssh://deploy@web1:2200?name=web&key=/k");
  setEnv("QUENRA_REDIS", "rediss://:pw@/5?name=cache");
  ASSERT_TRUE(overlayEnv(config));

  ASSERT_EQ(config.databases.size(), 4u);
  const DatabaseConfig& main = config.databases.at("main");
  EXPECT_EQ(main.kind, DatabaseKind::Postgres);
  EXPECT_EQ(main.description, "");
  EXPECT_FALSE(main.confirmDestructive);
  EXPECT_TRUE(main.params.empty());
  EXPECT_EQ(main.user, "app");
  EXPECT_EQ(main.port, 5432);
  EXPECT_EQ(config.databases.at("other").description, "from the file");
  EXPECT_EQ(config.databases.at("lite").database, "/tmp/x.db");
  EXPECT_EQ(config.databases.at("twice").database, "second");

  const SSHServerConfig& web = config.sshServers.at("web");
  EXPECT_EQ(web.port, 2200);
  EXPECT_EQ(web.keyFile, "/k");
  const RedisConfig& cache = config.redisInstances.at("cache");
  EXPECT_EQ(cache.host, "127.0.0.1");
  EXPECT_EQ(cache.database, 5);
  EXPECT_TRUE(cache.tls);
  EXPECT_EQ(cache.password, "pw");
}

TEST_F(EnvTest, OnlySeparatorsAddNothing) {
  setEnv("QUENRA_DATABASES", " ;  ; ;");
  setEnv("QUENRA_SSH_SERVERS", ";");
  setEnv("QUENRA_REDIS", "   ");
  Config config;
  ASSERT_TRUE(overlayEnv(config));
  EXPECT_TRUE(config.databases.empty());
  EXPECT_TRUE(config.sshServers.empty());
  EXPECT_TRUE(config.redisInstances.empty());
}

struct LeakCase {
  const char* variable;
  const char* value;
  const char* password;
};

// Whatever a password holds, neither the shown string nor the parser's reason gives it away.
TEST_F(EnvTest, AFailingConnectionStringNeverShowsItsPassword) {
  const LeakCase cases[] = {
      {"QUENRA_DATABASES", "mysql://u:hunter2@h/db", "hunter2"},               // no name
      {"QUENRA_DATABASES", "mysql://u:hun/ter2@h/db?name=x", "hun/ter2"},      // "/"
      {"QUENRA_DATABASES", "mysql://u:hun?ter2@h/db?name=x", "hun?ter2"},      // "?"
      {"QUENRA_DATABASES", "mysql://u:hun#ter2@h/db?name=x", "hun#ter2"},      // "#"
      {"QUENRA_DATABASES", "mysql://u:hun@ter2@h/db", "hun@ter2"},             // "@"
      {"QUENRA_DATABASES", "mysql://u:hun:ter2@h/db", "hun:ter2"},             // ":"
      {"QUENRA_DATABASES", "mysql://u:hun%2Fter2@h/db", "hun%2Fter2"},         // escaped
      {"QUENRA_DATABASES", "mysql://u:hun%zzter2@h/db?name=x", "hun%zzter2"},  // broken escape
      {"QUENRA_DATABASES", "mysql://u:hun ter2@h/db?name=x", "hun ter2"},      // blank
      {"QUENRA_DATABASES", "mysql://root:hunter2/db?name=x", "hunter2"},       // host forgotten
      {"QUENRA_DATABASES", "mysql://u:hun;ter2@h/db?name=x", "hun"},           // cut at the ";"
      {"QUENRA_DATABASES", "root:hunter2@tcp(127.0.0.1:3306)/app", "hunter2"}, // no scheme
      {"QUENRA_SSH_SERVERS", "ssh://:hunter2@h?name=s", "hunter2"},
      {"QUENRA_SSH_SERVERS", "ssh://u:hunter2@h:0?name=s", "hunter2"},
      {"QUENRA_REDIS", "redis://:hunter2@h/999?name=r", "hunter2"},
      {"QUENRA_REDIS", "redis://:12/hunter2@h/0?name=r", "hunter2"},
      // mistyped prefixes
      {"QUENRA_DATABASES", "//u:hunter2@h/db?name=x", "hunter2"},
      {"QUENRA_REDIS", "redis:/u:hunter2@h?name=r", "hunter2"},
      {"QUENRA_DATABASES", "mysql//u:hunter2@h/db?name=x", "hunter2"},
      {"QUENRA_REDIS", "redis:/:hunter2@h?name=r", "hunter2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setEnv(c.variable, c.value);
    Config config;
    auto status = overlayEnv(config);
    unsetEnv(c.variable);
    ASSERT_FALSE(status);
    const std::string& text = status.error().text();
    EXPECT_EQ(text.find(c.password), std::string::npos) << text;
    EXPECT_NE(text.find("***"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("from ") + c.variable + ": "), std::string::npos) << text;
  }
}

TEST_F(EnvTest, TheRedactedPieceAndReasonAreQuotedAsGiven) {
  setEnv("QUENRA_DATABASES", "postgres://app:s3cret@db/app?name=main;mysql://u:p/w@h:0/db?name=x");
  Config config;
  auto status = overlayEnv(config);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "Configuration error: invalid database DSN \"mysql://u:***@h:0/db?name=x\" from QUENRA_DATABASES: "
            "invalid database DSN: invalid port after host");
}

// A mailbox in the query used to hide everything up to it, the port of a port error included.
TEST_F(EnvTest, AMailboxInTheQueryLeavesTheRestVisible) {
  setEnv("QUENRA_DATABASES", "postgres://app:s3cret@db:99999/app?name=main&description=ops@example.com");
  Config config;
  auto status = overlayEnv(config);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "Configuration error: invalid database DSN "
            "\"postgres://app:***@db:99999/app?name=main&description=ops@example.com\" from QUENRA_DATABASES: "
            "port 99999 in database DSN out of range (1-65535)");
}

class LoadTest : public ConfigEnvTest {};

TEST_F(LoadTest, DefaultConfigPath) {
  std::string home = dir().string();
  EXPECT_EQ(defaultConfigPath(), home + "/.quenra/config.json");
  setEnv("QUENRA_CONFIG_PATH", "");
  EXPECT_EQ(defaultConfigPath(), home + "/.quenra/config.json");
  setEnv("QUENRA_CONFIG_PATH", "~/elsewhere/c.json");
  EXPECT_EQ(defaultConfigPath(), home + "/elsewhere/c.json");
  setEnv("QUENRA_CONFIG_PATH", "/etc/q.json");
  EXPECT_EQ(defaultConfigPath(), "/etc/q.json");
  setEnv("QUENRA_CONFIG_PATH", "~other/c.json");
  EXPECT_EQ(defaultConfigPath(), "~other/c.json");
  unsetEnv("QUENRA_CONFIG_PATH");
  unsetEnv("HOME");
  EXPECT_EQ(defaultConfigPath(), "");
}

TEST_F(LoadTest, NoFileAndNoVariablesGiveTheEmptyConfiguration) {
  auto config = load();
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_FALSE(config->agentTools);
  EXPECT_TRUE(config->databases.empty());
  EXPECT_TRUE(config->sshServers.empty());
  EXPECT_TRUE(config->redisInstances.empty());
  EXPECT_FALSE(config->research);
  EXPECT_FALSE(config->advisor);

  unsetEnv("HOME");  // no home and no QUENRA_CONFIG_PATH: the environment alone
  setEnv("QUENRA_REDIS", "redis://h?name=r");
  auto envOnly = load();
  ASSERT_TRUE(envOnly) << envOnly.error().text();
  EXPECT_EQ(envOnly->redisInstances.count("r"), 1u);
}

TEST_F(LoadTest, ReadsTheHomeFileThenTheEnvironment) {
  writeFile(".quenra/config.json", R"({"agent_tools": true, "docs_api_key": "file",
      "databases": [{"name": "main", "kind": "mysql", "confirm_destructive": true}]})");
  setEnv("QUENRA_AGENT_TOOLS", "no");
  setEnv("QUENRA_DATABASES", "postgres://h/db?name=main");
  auto config = load();
  ASSERT_TRUE(config) << config.error().text();
  EXPECT_FALSE(config->agentTools);
  EXPECT_EQ(config->docsAPIKey, "file");
  EXPECT_EQ(config->databases.at("main").kind, DatabaseKind::Postgres);
  EXPECT_FALSE(config->databases.at("main").confirmDestructive);
}

TEST_F(LoadTest, AFileErrorComesFirstAndNoConfigIsReturned) {
  std::string path = writeFile("bad.json", R"({"databases":[{"name":"main","kind":"mysql","port":70000}]})");
  setEnv("QUENRA_CONFIG_PATH", path);
  setEnv("QUENRA_ADVISOR_MAX_TURNS", "x");
  auto config = load();
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "Configuration error: database \"main\": port 70000 out of range (1-65535)");

  writeFile("bad.json", "{}");
  config = loadWithConfigFile(path);
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().text(), "Configuration error: invalid QUENRA_ADVISOR_MAX_TURNS=\"x\": parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace quenra::config
