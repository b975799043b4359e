#pragma once

// The Redis pool: one client per configured connection name, created and checked with a PING on
// first use and kept until close.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "config/config.h"
#include "core/context.h"
#include "core/error.h"
#include "redis/client.h"

namespace quenra::redis {

// How long the first PING of a new client may take.
inline constexpr std::chrono::seconds kConnectCheckTimeout{10};

// What the Redis tools need of the pool.
class RedisProvider {
 public:
  virtual ~RedisProvider() = default;
  virtual Result<std::shared_ptr<RedisClient>> get(const Context& ctx, const config::Config& cfg,
                                                   const std::string& name) = 0;
};

class RedisPool : public RedisProvider {
 public:
  RedisPool() = default;
  ~RedisPool() override { close(); }
  RedisPool(const RedisPool&) = delete;
  RedisPool& operator=(const RedisPool&) = delete;

  // The client of the name. A new one is stored only after its PING answered, so a failed first
  // use leaves nothing behind and the next call starts afresh. Two first calls may both connect;
  // the first to finish is kept and the other closed.
  Result<std::shared_ptr<RedisClient>> get(const Context& ctx, const config::Config& cfg,
                                           const std::string& name) override;

  // Closes every client and forgets them.
  void close();

 private:
  // Guards clients_ only: it is never held while a client connects.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<RedisClient>> clients_;
};

// The client settings of a configured instance: its address, login, database and TLS; replies are
// bounded by what a tool result may carry.
RedisClientOptions newRedisOptions(const config::RedisConfig& cfg);

}  // namespace quenra::redis
