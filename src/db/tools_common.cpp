/*
 * Builds the connection tools' status line, elapsed time text and connection error from the shared
 * formatting helpers.
 */
#include "db/tools_common.h"

#include "core/format.h"

namespace quenra::db {

std::string connectionListMessage(std::string_view noun, int64_t count) {
  const std::string n(noun);
  if (count == 0) return strprintf("No %s connections configured", n.c_str());
  // The temporary string lives until the whole call expression ends, so its c_str() stays valid
  // while strprintf reads it.
  return strprintf("Found %lld %s %s", static_cast<long long>(count), n.c_str(),
                   std::string(pluralize(count, "connection", "connections")).c_str());
}

std::string formatElapsed(std::chrono::steady_clock::time_point start) {
  return formatElapsedMillis(std::chrono::steady_clock::now() - start);
}

Error connectionError(std::string_view connection, const Error& cause) {
  return Error::kinded(ErrorKind::Database, strprintf("on connection '%s'", std::string(connection).c_str()), cause);
}

}  // namespace quenra::db
