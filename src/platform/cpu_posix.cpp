/*
 * Counts the processors in the calling thread's affinity mask on Linux; elsewhere, or if that
 * fails, takes the hardware's thread count, or 1.
 */
#include "platform/cpu.h"

#include <sched.h>

#include <thread>

namespace quenra::platform {

size_t usableCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<size_t>(count);
  }
#endif
  const unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

}  // namespace quenra::platform
