#pragma once

namespace quenra::platform {

// Makes freed large blocks go back to the system at once. One long message (tens of megabytes)
// must not leave the process that much larger for the rest of its life, which the C library's
// allocator otherwise allows itself after the first large block it frees. Call once, early in main.
void returnLargeBlocksToTheSystem();

}  // namespace quenra::platform
