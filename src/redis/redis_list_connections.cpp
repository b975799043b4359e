/*
 * Lists the configured Redis instances from the config alone, without opening a connection. Each
 * instance is copied into an output entry, the entries are sorted, and the total and message are
 * derived from them.
 */
#include "redis/redis_list_connections.h"

#include <algorithm>

#include "db/tools_common.h"

namespace quenra::redis {

const std::string_view kRedisListConnectionsDescription =
    "List all configured Redis connections. The returned names are what `redis_execute` takes as its `connection`. "
    "Returns connection details: name, host, port, and database number.";

ToolOutcome<RedisListConnectionsOutput> redisListConnections(const config::Config& cfg) {
  RedisListConnectionsOutput out;
  out.connections.reserve(cfg.redisInstances.size());
  for (const auto& [key, r] : cfg.redisInstances) {
    // Field by field: the user and the password never reach the output.
    out.connections.push_back({r.name, r.host, r.port, r.database, r.tls, r.description});
  }
  // The order follows the name field, not the key the instances are stored under. Comparison is by
  // byte, so "Zeta" comes before "alpha".
  std::sort(out.connections.begin(), out.connections.end(),
            [](const RedisConnectionInfo& a, const RedisConnectionInfo& b) { return a.name < b.name; });
  out.total = static_cast<int64_t>(out.connections.size());
  out.message = db::connectionListMessage("Redis", out.total);
  return ToolOutcome<RedisListConnectionsOutput>::ok(std::move(out));
}

}  // namespace quenra::redis
