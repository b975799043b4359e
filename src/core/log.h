#pragma once

#include <string_view>

#include "core/format.h"

namespace quenra {

// Writes one diagnostic line to standard error: local date and time, a blank, the message, a line
// feed. The line is written with a single call so that concurrent lines never interleave.
void logLine(std::string_view message);

// printf-style logLine.
void logf(const char* fmt, ...) __attribute__((format(QUENRA_PRINTF_FORMAT, 1, 2)));

}  // namespace quenra
