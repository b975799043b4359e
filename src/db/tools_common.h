#pragma once

// Small pieces the connection tools share: the status line of the list tools, elapsed times of
// database calls, and the error that names the connection a call failed on.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

namespace quenra::db {

// "No %s connections configured", or "Found %d %s connection(s)"; the noun is "database", "Redis"
// or "SSH".
std::string connectionListMessage(std::string_view noun, int64_t count);

// The time since start, as formatElapsedMillis (core/format.h) writes it.
std::string formatElapsed(std::chrono::steady_clock::time_point start);

// Database "on connection '%s'" with the cause.
Error connectionError(std::string_view connection, const Error& cause);

}  // namespace quenra::db
