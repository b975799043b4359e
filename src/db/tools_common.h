#pragma once

// Small pieces the connection tools share: the status line of the list tools, elapsed times of
// database calls, and the error that names the connection a call failed on.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace quenra::db {

// "No %s connections configured", or "Found %d %s connection(s)"; the noun is "database", "Redis"
// or "SSH".
std::string connectionListMessage(std::string_view noun, int64_t count);

// Milliseconds with two decimals, from whole microseconds: "12.35ms".
std::string formatElapsedMillis(std::chrono::steady_clock::duration elapsed);
// The time since start, as formatElapsedMillis writes it.
std::string formatElapsed(std::chrono::steady_clock::time_point start);

// The singular for a count of 1, the plural otherwise.
std::string_view pluralize(int64_t count, std::string_view singular, std::string_view plural);

// Database "on connection '%s'" with the cause.
Error connectionError(std::string_view connection, const Error& cause);

}  // namespace quenra::db
