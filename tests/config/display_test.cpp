#include "config/display.h"

#include <gtest/gtest.h>

namespace quenra::config {
namespace {

TEST(DescribeConnections, ShowsEveryConnectionWithoutSecrets) {
  Config config;
  DatabaseConfig pg;
  pg.name = "main";
  pg.kind = DatabaseKind::Postgres;
  pg.host = "db.internal";
  pg.port = 5432;
  pg.user = "app@corp";
  pg.password = "pg-secret";
  pg.database = "appdb";
  pg.confirmDestructive = true;
  config.databases["main"] = pg;
  DatabaseConfig lite;
  lite.name = "lite";
  lite.kind = DatabaseKind::SQLite;
  lite.host = "127.0.0.1";
  lite.database = "/data/app.db";
  config.databases["lite"] = lite;
  SSHServerConfig ssh;
  ssh.name = "web";
  ssh.host = "::1";
  ssh.port = 2222;
  ssh.user = "deploy";
  ssh.password = "ssh-secret";
  ssh.keyFile = "/k/id";
  ssh.insecureIgnoreHostKey = true;
  config.sshServers["web"] = ssh;
  RedisConfig redis;
  redis.name = "cache";
  redis.host = "127.0.0.1";
  redis.port = 6380;
  redis.password = "redis-secret";
  redis.database = 2;
  redis.tls = true;
  config.redisInstances["cache"] = redis;
  config.webSearchAPIKey = "web-secret";

  EXPECT_EQ(describeConnections(config),
            "database \"lite\": sqlite:/data/app.db\n"
            "database \"main\": postgres://app%40corp@db.internal:5432/appdb (password set, confirm destructive)\n"
            "SSH server \"web\": ssh://deploy@[::1]:2222 (key file /k/id, password set, host key not verified)\n"
            "Redis \"cache\": rediss://127.0.0.1:6380/2 (password set)\n");
  EXPECT_EQ(describeConnections(Config{}), "");
}

}  // namespace
}  // namespace quenra::config
