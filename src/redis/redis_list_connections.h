/*
 * Declares the tool that reports the configured Redis instances, with its output types.
 * redisListConnectionsTool ties the handler to its name and description, and the Describe
 * specialisations attach a key and a text to each output member.
 */
#pragma once

// redis_list_connections: the configured Redis instances, without user names or passwords.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::redis {

// redisListConnections fills this by position, so the member order is part of the contract:
// swapping name and host, or port and database, would still compile and put values under the wrong
// keys.
struct RedisConnectionInfo {
  std::string name;
  std::string host;
  int64_t port = 0;
  int64_t database = 0;
  bool tls = false;
  std::string description;
};

struct RedisListConnectionsOutput {
  std::string message;
  std::vector<RedisConnectionInfo> connections;
  // Equals connections.size(); it is set after the list is filled.
  int64_t total = 0;
};

// extern gives the constant external linkage; a const at namespace scope is otherwise local to its
// source file.
extern const std::string_view kRedisListConnectionsDescription;

// One entry per configured instance, sorted by name in byte order. Never fails.
ToolOutcome<RedisListConnectionsOutput> redisListConnections(const config::Config& cfg);

inline auto redisListConnectionsTool() {
  return toolSpec<NoArguments, RedisListConnectionsOutput>(
      "redis_list_connections", std::string(kRedisListConnectionsDescription), &redisListConnections);
}

}  // namespace quenra::redis

template <>
struct quenra::record::Describe<quenra::redis::RedisConnectionInfo> {
  using T = quenra::redis::RedisConnectionInfo;
  // The member pointers break the build when a member is renamed, but the quoted keys do not
  // follow.
  static constexpr auto fields = std::tuple{field("name", &T::name, "Connection name"),
                                            field("host", &T::host, "Host address"),
                                            field("port", &T::port, "Port number"),
                                            field("database", &T::database, "Database number"),
                                            field("tls", &T::tls, "TLS enabled"),
                                            fieldOmitEmpty("description", &T::description, "Connection description")};
};

template <>
struct quenra::record::Describe<quenra::redis::RedisListConnectionsOutput> {
  using T = quenra::redis::RedisListConnectionsOutput;
  static constexpr auto fields =
      std::tuple{field("message", &T::message, "Human-readable status message"),
                 field("connections", &T::connections, "List of configured Redis connections"),
                 field("total", &T::total, "Total number of configured Redis connections")};
};
