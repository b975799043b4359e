#pragma once

// A Redis client: commands over a small pool of connections to one server. Each command in flight
// has a connection of its own; a connection goes back to the pool after a reply and is dropped after
// anything else (a network error, a deadline, a cancellation, a broken reply), and after commands
// that change the state of the session it belongs to. Commands are never re-sent.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "redis/connection.h"
#include "redis/options.h"
#include "redis/resp_value.h"
#include "redis/tls.h"

namespace quenra::redis {

class RedisClient {
 public:
  // Makes no connection yet; a TLS client loads its trusted roots here.
  static Result<std::shared_ptr<RedisClient>> create(RedisClientOptions options);
  ~RedisClient() { close(); }
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Sends the arguments as one command and returns the reply ("no value" as a Null reply). An
  // error reply is the error, with the server's text; waiting for a connection, connecting, sending
  // and reading all end with ctx.
  Result<RespValue> command(const Context& ctx, const std::vector<std::string>& args);

  // Closes the idle connections; those in use close when their command ends. Commands fail after.
  void close();

  // Connections open now, idle or in use.
  size_t openConnections() const;

  const RedisClientOptions& options() const { return options_; }

 private:
  struct Idle {
    std::unique_ptr<RedisConnection> conn;
    std::chrono::steady_clock::time_point since;
  };

  RedisClient(RedisClientOptions options, std::shared_ptr<TlsContext> tls)
      : options_(std::move(options)), tls_(std::move(tls)) {}
  Result<std::unique_ptr<RedisConnection>> acquire(const Context& ctx);
  void release(std::unique_ptr<RedisConnection> conn, bool keep);

  const RedisClientOptions options_;
  const std::shared_ptr<TlsContext> tls_;  // null without TLS

  // Guards idle_, open_ and closed_; never held while a connection does I/O.
  mutable std::mutex mu_;
  std::condition_variable slotFreed_;  // a connection was released or dropped
  std::vector<Idle> idle_;
  size_t open_ = 0;
  bool closed_ = false;
};

// Whether the command leaves state on its connection (a selected database, a transaction, a
// subscription, client settings...) that must not reach the commands of other calls.
bool changesSessionState(const std::vector<std::string>& args);

// Whether the error is a reply refused for exceeding the client's maxReplyBytes.
bool isReplyTooLarge(const Error& err);

}  // namespace quenra::redis
