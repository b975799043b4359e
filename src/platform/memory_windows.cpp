#include "platform/memory.h"

namespace quenra::platform {

// The Windows heap already gives large blocks their own virtual allocations and releases them
// when they are freed.
void returnLargeBlocksToTheSystem() {}

}  // namespace quenra::platform
