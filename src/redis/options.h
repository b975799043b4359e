#pragma once

// The settings of one Redis client: where the server is, how to log in, and the bounds of its
// connection pool and of a reply.

#include <cstddef>
#include <cstdint>
#include <string>

#include "redis/resp_parser.h"

namespace quenra::redis {

struct RedisClientOptions {
  std::string host = "127.0.0.1";
  int port = 6379;
  std::string user;      // empty: none (the server's default user)
  std::string password;  // empty: none
  int64_t database = 0;  // selected on every new connection
  bool tls = false;
  // Certificates trusted besides the platform's default roots; empty: none.
  std::string caFile;
  // The largest reply accepted, in bytes on the wire; a longer one fails and its connection closes.
  size_t maxReplyBytes = kMaxBulkBytes + kMaxLineBytes;
  // Connections open at once: a command waits for one beyond this (until its deadline).
  size_t maxConnections = 64;
  // Connections kept open between commands.
  size_t maxIdleConnections = 16;
};

}  // namespace quenra::redis
