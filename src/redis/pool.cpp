/*
 * Turns a configured instance name into a live Redis client and keeps it for later calls. get
 * looks in clients_ first; only a miss reads the config, connects and pings, and the resulting
 * client goes into the map that close later empties. mu_ covers the map accesses alone.
 */
#include "redis/pool.h"

#include <vector>

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/validation.h"

namespace quenra::redis {

RedisClientOptions newRedisOptions(const config::RedisConfig& cfg) {
  RedisClientOptions options;
  options.host = cfg.host;
  options.port = static_cast<int>(cfg.port);
  options.user = cfg.user;
  options.password = cfg.password;
  options.database = cfg.database;
  options.tls = cfg.tls;
  options.maxReplyBytes = structuredOutputBudget();
  return options;
}

Result<std::shared_ptr<RedisClient>> RedisPool::get(const Context& ctx, const config::Config& cfg,
                                                    const std::string& name) {
  {
    std::lock_guard lock(mu_);
    // A hit returns before cfg is read, so a stored client keeps the settings it was created with.
    if (auto it = clients_.find(name); it != clients_.end()) return it->second;
  }
  auto entry = cfg.redisInstances.find(name);
  if (entry == cfg.redisInstances.end()) {
    std::vector<std::string> names;
    for (const auto& [n, _] : cfg.redisInstances) names.push_back(n);
    return fail(connectionNotFoundError(name, names));
  }

  auto connectFailed = [&name](const Error& cause) {
    return Error::wrap(strprintf("failed to connect to Redis '%s': %s — check that Redis is running and the "
                                 "connection config is correct",
                                 name.c_str(), cause.text().c_str()),
                       cause);
  };
  auto client = RedisClient::create(newRedisOptions(entry->second));
  if (!client) return fail(connectFailed(client.error()));
  auto pong = (*client)->command(ctx.withTimeout(kConnectCheckTimeout), {"PING"});
  if (!pong) {
    (*client)->close();
    return fail(connectFailed(pong.error()));
  }

  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so it->second is the client to hand out whether this
  // call stored it or lost the race.
  auto [it, inserted] = clients_.emplace(name, *client);
  if (!inserted) (*client)->close();  // another call stored one first
  return it->second;
}

void RedisPool::close() {
  std::map<std::string, std::shared_ptr<RedisClient>> clients;
  {
    std::lock_guard lock(mu_);
    // Swapping under the lock and closing after it keeps mu_ free while the clients shut down; a
    // second close finds an empty map.
    clients.swap(clients_);
  }
  for (auto& [_, client] : clients) client->close();
}

}  // namespace quenra::redis
