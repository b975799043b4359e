#include "platform/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc systems

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quenra::platform {

void returnLargeBlocksToTheSystem() {
#if defined(__GLIBC__)
  // glibc raises both limits after each large block it frees (up to 32 MiB and 64 MiB), so blocks
  // of a long line come back from, and return to, the heap, which then stays large. Fixed limits
  // keep blocks of a mebibyte and more in their own mappings, unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

}  // namespace quenra::platform
