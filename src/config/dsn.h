#pragma once

// Connection strings (DSNs): one URL per connection, as the QUENRA_DATABASES, QUENRA_SSH_SERVERS and
// QUENRA_REDIS variables hold them. The parsers are pure: a complete entry or the reason as plain
// text. Reasons may contain parts of the string; callers hide passwords before showing them.
//
//   mysql|postgres|postgresql|sqlite://[user[:password]@]host[:port]/database?name=N[&description=D]
//       [&confirm_destructive=BOOL][&other=driver params]
//   ssh://user[:password]@host[:port]?name=N[&key_file=PATH|&key=PATH][&insecure_ignore_host_key=BOOL]
//   redis|rediss://[user][:password]@host[:port][/db]?name=N[&tls=BOOL][&description=D]

#include <cstdint>
#include <optional>
#include <string_view>

#include "config/config.h"
#include "net/url.h"

namespace quenra::config {

MessageResult<DatabaseConfig> parseDatabaseDSN(std::string_view dsn);
MessageResult<SSHServerConfig> parseSSHDSN(std::string_view dsn);
MessageResult<RedisConfig> parseRedisDSN(std::string_view dsn);

// The URL's port, or the default when it names none; label is "database", "SSH" or "Redis".
MessageResult<int64_t> parsePort(const net::Url& url, int64_t defaultPort, std::string_view label);

// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False"; nothing else.
std::optional<bool> parseDSNBool(std::string_view text);

}  // namespace quenra::config
