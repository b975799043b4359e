#pragma once

#include <string>

#include "advisor/session_store.h"
#include "core/error.h"

namespace quenra::advisor {

// "adv_", the Unix time in milliseconds in lower-case hexadecimal, then 6 bytes of the system's
// cryptographic random source as 12 lower-case hexadecimal digits. Fails only when the random
// source does.
Result<std::string> generateSessionID(SessionClock::time_point now = SessionClock::now());

}  // namespace quenra::advisor
