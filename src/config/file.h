#pragma once

// The configuration file: reading, decoding and the completion of each connection entry.

#include <string>

#include "config/config.h"

namespace quenra::config {

// Reads and strictly decodes the file. An empty path or a missing file gives a Config with three
// empty maps and nothing else set. Other read failures are Configuration errors ("failed to read
// config file %s"); malformed JSON and values of the wrong type are Decode errors ("failed to parse
// config file %s"); a rejected entry is the normaliser's Configuration error.
Result<Config> loadFromFile(const std::string& path);

// Each checks and completes one entry as read from the file, or gives the reason it is rejected.
MessageResult<DatabaseConfig> normalizeDatabaseConfig(DatabaseConfig entry);
MessageResult<SSHServerConfig> normalizeSSHServerConfig(SSHServerConfig entry);
MessageResult<RedisConfig> normalizeRedisConfig(RedisConfig entry);

}  // namespace quenra::config
