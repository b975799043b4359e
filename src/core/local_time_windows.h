#pragma once

// The Windows side of the local time, split out so that it can be tried with zones of our own.

#include <windows.h>

#include <chrono>
#include <cstdint>

namespace quenra {

// The offset east of UTC, in seconds, of the zone at the instant t. Outside the years that the
// system's conversion handles (1601 to 30827) the zone's standard offset applies.
int64_t zoneOffsetAt(const TIME_ZONE_INFORMATION& zone, std::chrono::sys_seconds t);

}  // namespace quenra
