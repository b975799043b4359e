#pragma once

// The threads that read files for the file tools, shared by every call: a call that reads many
// files borrows idle ones instead of starting threads of its own, so the number of threads stays
// bounded however many calls run at once.

#include <cstddef>
#include <functional>

namespace quenra::files {

// At most this many threads, started when first needed and kept for later calls.
inline constexpr size_t kFileWorkerThreads = 16;

// Runs `work` on the calling thread and, at the same time, on up to `helpers` threads of the shared
// pool, and returns once every run that started has ended. Helpers join only while the caller's run
// is still going: a caller never waits for a thread that other calls keep busy, and when no thread
// can be had, its own run does all the work. So `work` must be a loop that takes items until none
// is left (it may be entered several times at once).
void runWithHelpers(size_t helpers, const std::function<void()>& work);

}  // namespace quenra::files
