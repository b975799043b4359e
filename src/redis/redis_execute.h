#pragma once

// redis_execute: one command, typed as a single line the way a person types it into a Redis shell,
// with its reply as JSON.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "config/config.h"
#include "core/context.h"
#include "core/json.h"
#include "core/record.h"
#include "core/tool_types.h"
#include "redis/pool.h"

namespace quenra::redis {

struct RedisExecuteInput {
  std::string connection;
  std::string command;
  std::optional<int64_t> timeoutSecs;
};

struct RedisExecuteOutput {
  std::string message;
  Json result;  // null for the "no value" reply
  std::string elapsed;
};

inline constexpr int64_t kRedisDefaultTimeoutSecs = 30;
inline constexpr int64_t kRedisMaxTimeoutSecs = 3600;

extern const std::string_view kRedisExecuteDescription;

// Bounds of the input schema: timeout_secs 1 to 3600.
RangeMap redisExecuteRanges();

// Parses the command, takes the connection's client from the pool and sends the command under the
// timeout. Failures are Redis errors "on connection '%s'" around the cause: the pool's, the
// server's error reply, the deadline, the network. A reply too large for a tool result is refused
// the same way (the command itself has run).
ToolOutcome<RedisExecuteOutput> redisExecute(const Context& ctx, const config::Config& cfg, RedisProvider& pool,
                                             const RedisExecuteInput& in);

inline auto redisExecuteTool() {
  return toolSpec<RedisExecuteInput, RedisExecuteOutput>("redis_execute", std::string(kRedisExecuteDescription),
                                                         &redisExecute, redisExecuteRanges());
}

}  // namespace quenra::redis

template <>
struct quenra::record::Describe<quenra::redis::RedisExecuteInput> {
  using T = quenra::redis::RedisExecuteInput;
  static constexpr auto fields = std::tuple{
      field("connection", &T::connection,
            "Redis connection name from configured instances. Use redis_list_connections to see available names"),
      field("command", &T::command,
            "Single Redis command with arguments, e.g. 'GET key', 'SET key value', 'HGETALL hash', 'LPUSH list "
            "item'. Blocking commands (SUBSCRIBE, BLPOP, MONITOR, WAIT) fail on timeout; FLUSHDB, FLUSHALL and "
            "similar run irreversibly"),
      field("timeout_secs", &T::timeoutSecs, "Timeout in seconds (min: 1, default: 30, max: 3600)")};
};

template <>
struct quenra::record::Describe<quenra::redis::RedisExecuteOutput> {
  using T = quenra::redis::RedisExecuteOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("result", &T::result,
            "Command reply as JSON (string, number, array, or map per the command). Non-UTF8 binary values are "
            "returned as {'type':'binary','base64':...}"),
      field("elapsed", &T::elapsed, "Execution time")};
};
