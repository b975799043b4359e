#include "config/dsn.h"

#include <gtest/gtest.h>

namespace quenra::config {
namespace {

struct DatabaseCase {
  const char* dsn;
  DatabaseKind kind;
  const char* name;
  const char* host;
  int64_t port;
  const char* user;
  const char* password;
  const char* database;
  bool confirmDestructive;
  std::map<std::string, std::string> params;
  const char* description = "";
};

TEST(ParseDatabaseDSN, FillsEveryField) {
  const DatabaseCase cases[] = {
      {"postgres://app:pw@db.internal:6543/appdb?name=main&sslmode=require&description=Main+DB",
       DatabaseKind::Postgres, "main", "db.internal", 6543, "app", "pw", "appdb", false, {{"sslmode", "require"}},
       "Main DB"},
      {"POSTGRESQL://h/db?name=up", DatabaseKind::Postgres, "up", "h", 5432, "", "", "db", false, {}},
      {"mysql://root@/shop?name=shop&confirm_destructive=true", DatabaseKind::MySQL, "shop", "127.0.0.1", 3306,
       "root", "", "shop", true, {}},
      {"mysql://u:p%40ss%2Fw@h:3307/x?name=m&confirm_destructive=F&charset=utf8mb4&charset=latin1",
       DatabaseKind::MySQL, "m", "h", 3307, "u", "p@ss/w", "x", false, {{"charset", "utf8mb4"}}},
      {"postgres://[::1]:5432/db?name=v6", DatabaseKind::Postgres, "v6", "::1", 5432, "", "", "db", false, {}},
      {"sqlite:///var/lib/app.db?name=lite", DatabaseKind::SQLite, "lite", "127.0.0.1", 0, "", "", "/var/lib/app.db",
       false, {}},
      {"sqlite://data/app.db?name=rel&_pragma=busy_timeout(5000)", DatabaseKind::SQLite, "rel", "data", 0, "", "",
       "app.db", false, {{"_pragma", "busy_timeout(5000)"}}},
      {"sqlite:///tmp/a%20b.db?name=sp", DatabaseKind::SQLite, "sp", "127.0.0.1", 0, "", "", "/tmp/a b.db", false, {}},
      {"postgres://h?name=nodb", DatabaseKind::Postgres, "nodb", "h", 5432, "", "", "", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto entry = parseDatabaseDSN(c.dsn);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->kind, c.kind);
    EXPECT_EQ(entry->name, c.name);
    EXPECT_EQ(entry->description, c.description);
    EXPECT_EQ(entry->host, c.host);
    EXPECT_EQ(entry->port, c.port);
    EXPECT_EQ(entry->user, c.user);
    EXPECT_EQ(entry->password, c.password);
    EXPECT_EQ(entry->database, c.database);
    EXPECT_EQ(entry->confirmDestructive, c.confirmDestructive);
    EXPECT_EQ(entry->params, c.params);
  }
}

struct ErrorCase {
  const char* dsn;
  const char* message;
};

TEST(ParseDatabaseDSN, ChecksInOrderWithTheirMessages) {
  const ErrorCase cases[] = {
      {"postgres://h:x/db", "invalid database DSN: invalid port after host"},
      {"://nothing", "invalid database DSN: missing protocol scheme"},
      {"oracle://h/db", "unsupported database scheme: oracle"},
      {"oracle://h:0/db", "unsupported database scheme: oracle"},  // the scheme comes before the port
      {"mysqlx://h/db?name=a", "unsupported database scheme: mysqlx"},
      {"postgres://h/db", "missing 'name' parameter in DSN"},
      {"postgres://h:0/db", "missing 'name' parameter in DSN"},  // the name comes before the port
      {"postgres://h/db?name=", "missing 'name' parameter in DSN"},
      {"postgres://h:0/db?name=a", "port 0 in database DSN out of range (1-65535)"},
      {"postgres://h:65536/db?name=a", "port 65536 in database DSN out of range (1-65535)"},
      {"postgres://h:99999999999999999999/db?name=a",
       "invalid port in database DSN: parsing \"99999999999999999999\": value out of range"},
      {"postgres://h:0/db?name=a&confirm_destructive=yes", "port 0 in database DSN out of range (1-65535)"},
      {"postgres://h/db?name=a&confirm_destructive=yes",
       "invalid confirm_destructive value \"yes\" in DSN: expected true or false"},
      {"postgres://h/db?name=a&confirm_destructive=", "invalid confirm_destructive value \"\" in DSN: expected true or false"},
      {"postgres://h/db?name=a&confirm_destructive=%22x%0A",
       "invalid confirm_destructive value \"\\\"x\\n\" in DSN: expected true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto entry = parseDatabaseDSN(c.dsn);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), c.message);
  }
}

TEST(ParseDatabaseDSN, AcceptsEveryBooleanSpelling) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto entry = parseDatabaseDSN(std::string("mysql://h/d?name=a&confirm_destructive=") + yes);
    ASSERT_TRUE(entry) << yes;
    EXPECT_TRUE(entry->confirmDestructive) << yes;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto entry = parseDatabaseDSN(std::string("mysql://h/d?name=a&confirm_destructive=") + no);
    ASSERT_TRUE(entry) << no;
    EXPECT_FALSE(entry->confirmDestructive) << no;
  }
  for (const char* bad : {"yes", "no", "tRUE", "on", "2", " true"}) {
    EXPECT_FALSE(parseDSNBool(bad).has_value()) << bad;
  }
}

TEST(ParseSSHDSN, FillsEveryField) {
  auto full = parseSSHDSN("ssh://deploy:s3cret@web1.example:2222/ignored?name=web&key_file=/k/id&key=/other"
                          "&insecure_ignore_host_key=1&description=Web+server");
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->name, "web");
  EXPECT_EQ(full->description, "Web server");
  EXPECT_EQ(full->host, "web1.example");
  EXPECT_EQ(full->port, 2222);
  EXPECT_EQ(full->user, "deploy");
  EXPECT_EQ(full->password, "s3cret");
  EXPECT_EQ(full->keyFile, "/k/id");
  EXPECT_TRUE(full->insecureIgnoreHostKey);

  auto keyOnly = parseSSHDSN("SSH://alice@h?name=k&key=~/.ssh/id_ed25519");
  ASSERT_TRUE(keyOnly) << keyOnly.error();
  EXPECT_EQ(keyOnly->port, 22);
  EXPECT_EQ(keyOnly->password, "");
  EXPECT_EQ(keyOnly->keyFile, "~/.ssh/id_ed25519");
  EXPECT_FALSE(keyOnly->insecureIgnoreHostKey);

  auto emptyKeyFile = parseSSHDSN("ssh://alice@h?name=k&key_file=&key=/fallback");
  ASSERT_TRUE(emptyKeyFile);
  EXPECT_EQ(emptyKeyFile->keyFile, "/fallback");
}

TEST(ParseSSHDSN, ChecksInOrderWithTheirMessages) {
  const ErrorCase cases[] = {
      {"ssh://u@h:22x?name=a", "invalid SSH DSN: invalid port after host"},
      {"sftp://u:p@h?name=a", "invalid SSH DSN scheme: sftp"},
      {"ssh://u:p@h", "missing 'name' parameter in DSN"},
      {"ssh://u:p@:22?name=a", "missing host in SSH DSN"},
      {"ssh:///path?name=a", "missing host in SSH DSN"},
      {"ssh://u:p@h:0?name=a", "port 0 in SSH DSN out of range (1-65535)"},
      {"ssh://h:0?name=a", "port 0 in SSH DSN out of range (1-65535)"},  // the port comes before the user
      {"ssh://h?name=a&key=/k", "missing user in SSH DSN (format: ssh://user@host)"},
      {"ssh://:pw@h?name=a", "missing user in SSH DSN (format: ssh://user@host)"},
      {"ssh://u@h?name=a", "SSH DSN for 'a' must provide at least a password or key file parameter"},
      {"ssh://u:@h?name=a&key_file=", "SSH DSN for 'a' must provide at least a password or key file parameter"},
      {"ssh://u:p@h?name=a&insecure_ignore_host_key=yes",
       "invalid insecure_ignore_host_key value \"yes\" in SSH DSN: expected true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto entry = parseSSHDSN(c.dsn);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), c.message);
  }
}

TEST(ParseRedisDSN, FillsEveryField) {
  struct Case {
    const char* dsn;
    const char* host;
    int64_t port;
    const char* user;
    const char* password;
    int64_t database;
    bool tls;
  };
  const Case cases[] = {
      {"redis://h?name=c", "h", 6379, "", "", 0, false},
      {"redis://:pw@h:6380/15?name=c", "h", 6380, "", "pw", 15, false},
      {"redis://app:pw@/3?name=c", "127.0.0.1", 6379, "app", "pw", 3, false},
      {"redis://h/?name=c", "h", 6379, "", "", 0, false},
      {"redis://h/255?name=c", "h", 6379, "", "", 255, false},
      {"redis://h/0?name=c&tls=true", "h", 6379, "", "", 0, true},
      {"rediss://h?name=c", "h", 6379, "", "", 0, true},
      {"rediss://h?name=c&tls=false", "h", 6379, "", "", 0, true},
      {"rediss://h?name=c&tls=nonsense", "h", 6379, "", "", 0, true},  // ignored for rediss
      {"REDIS://[::1]:7000?name=c", "::1", 7000, "", "", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto entry = parseRedisDSN(c.dsn);
    ASSERT_TRUE(entry) << entry.error();
    EXPECT_EQ(entry->name, "c");
    EXPECT_EQ(entry->host, c.host);
    EXPECT_EQ(entry->port, c.port);
    EXPECT_EQ(entry->user, c.user);
    EXPECT_EQ(entry->password, c.password);
    EXPECT_EQ(entry->database, c.database);
    EXPECT_EQ(entry->tls, c.tls);
  }
}

TEST(ParseRedisDSN, ChecksInOrderWithTheirMessages) {
  const ErrorCase cases[] = {
      {"redis://h:abc?name=c", "invalid Redis DSN: invalid port after host"},
      {"memcached://h?name=c", "invalid Redis DSN scheme: memcached"},
      {"redis://h/15", "missing 'name' parameter in DSN"},
      {"redis://h:70000/x?name=c", "port 70000 in Redis DSN out of range (1-65535)"},
      {"redis://h/x?name=c", "invalid Redis database number 'x', expected 0-255"},
      {"redis://h/1.5?name=c", "invalid Redis database number '1.5', expected 0-255"},
      {"redis://h/15/2?name=c", "invalid Redis database number '15/2', expected 0-255"},
      {"redis://h/256?name=c", "Redis database number 256 out of range, expected 0-255"},
      {"redis://h/-1?name=c", "Redis database number -1 out of range, expected 0-255"},
      {"redis://h/0?name=c&tls=on", "invalid Redis tls parameter 'on': expected true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto entry = parseRedisDSN(c.dsn);
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), c.message);
  }
}

TEST(DatabaseKind, NamesPortsAndSpellings) {
  EXPECT_EQ(databaseKindString(DatabaseKind::Unknown), "unknown");
  EXPECT_EQ(databaseKindString(DatabaseKind::MySQL), "mysql");
  EXPECT_EQ(databaseKindString(DatabaseKind::Postgres), "postgres");
  EXPECT_EQ(databaseKindString(DatabaseKind::SQLite), "sqlite");
  EXPECT_EQ(databaseKindString(static_cast<DatabaseKind>(7)), "unknown");
  EXPECT_EQ(databaseKindString(static_cast<DatabaseKind>(-1)), "unknown");
  EXPECT_EQ(databaseKindDefaultPort(DatabaseKind::MySQL), 3306);
  EXPECT_EQ(databaseKindDefaultPort(DatabaseKind::Postgres), 5432);
  EXPECT_EQ(databaseKindDefaultPort(DatabaseKind::SQLite), 0);
  EXPECT_EQ(databaseKindDefaultPort(DatabaseKind::Unknown), 0);
  EXPECT_EQ(parseDatabaseKind("postgresql"), DatabaseKind::Postgres);
  EXPECT_EQ(parseDatabaseKind("MySQL"), DatabaseKind::Unknown);
  EXPECT_EQ(parseDatabaseKind("sqlite3"), DatabaseKind::Unknown);
  EXPECT_EQ(parseDatabaseKind(""), DatabaseKind::Unknown);
}

}  // namespace
}  // namespace quenra::config
