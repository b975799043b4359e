#pragma once

// Texts that show configured connections to people. They never contain a password or an API key:
// a configured secret shows only as "password set".

#include <string>

#include "config/config.h"

namespace quenra::config {

// postgres://app@db.internal:5432/appdb (password set, confirm destructive); sqlite:/data/app.db
std::string describeDatabase(const DatabaseConfig& entry);
// ssh://deploy@web1:22 (key file ~/.ssh/id_ed25519, password set, host key not verified)
std::string describeSSHServer(const SSHServerConfig& entry);
// rediss://cache@127.0.0.1:6379/0 (password set)
std::string describeRedis(const RedisConfig& entry);

// One line per connection, sorted by kind and name: `database "main": postgres://...`, then SSH
// servers, then Redis instances; empty when nothing is configured.
std::string describeConnections(const Config& config);

}  // namespace quenra::config
