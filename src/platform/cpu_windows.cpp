#include <windows.h>

#include "platform/cpu.h"

namespace quenra::platform {

size_t usableCores() {
  // The affinity mask covers the process's processor group.
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    size_t count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
  }
  const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
  return all > 0 ? all : 1;
}

}  // namespace quenra::platform
