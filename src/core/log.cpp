/*
 * Builds each timestamped line in memory and then hands it to stderr whole; the printf-style
 * variant only formats its message and passes it on.
 */
#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

#include "core/format.h"

namespace quenra {

void logLine(std::string_view message) {
  std::string line = formatLogTimestamp(std::chrono::system_clock::now());
  line += ' ';
  line += message;
  line += '\n';
  static std::mutex mu;  // keeps lines whole when several threads log at once
  // Locked after the line is built, so threads wait only for the write.
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string msg = vstrprintf(fmt, args);
  va_end(args);
  logLine(msg);
}

}  // namespace quenra
