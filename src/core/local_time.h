#pragma once

#include <chrono>
#include <cstdint>

namespace quenra {

// The local zone's offset east of UTC, in seconds, at the instant t (daylight saving time included).
// Never fails: where the system's zone rules do not reach t, the zone's standard offset is used,
// and 0 (UTC) when even that is unknown.
int64_t localUtcOffsetSeconds(std::chrono::sys_seconds t);

}  // namespace quenra
