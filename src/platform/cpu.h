#pragma once

// How many processors this process may run on.

#include <cstddef>

namespace quenra::platform {

// The processors this process may be scheduled on (its affinity, where the system has one), at
// least 1. Unlike std::thread::hardware_concurrency, a process pinned to a few cores sees those.
size_t usableCores();

}  // namespace quenra::platform
