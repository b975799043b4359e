#pragma once

// What both platforms' Process::Impl share: the checks of the options, how many output streams are
// still being read, and the final result that every wait returns.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/context.h"
#include "platform/process.h"

namespace quenra::platform {

// An argument, the working directory or an extra variable that the system would cut at a NUL
// character (and so run something other than what was asked for), or a variable without a name.
std::optional<Error> checkOptionsText(const ProcessOptions& options);

class ProcessState {
 public:
  // Called by a stream's reader thread when it stops reading.
  void streamClosed();
  // Waits up to timeout for both streams to close; false when one is still open then.
  bool streamsClosedWithin(std::chrono::milliseconds timeout);
  // Publishes the result and wakes every waiter; called once, by the thread that waits for the end.
  void finish(ProcessExit exit);

  bool finished();
  // Blocks until the result is published and returns it.
  ProcessExit waitResult();
  // Blocks until the result is published (true) or the context ends first (false).
  bool waitResultUntil(const Context& ctx);

 private:
  // Guards openStreams_, done_ and result_; cv_ signals changes of them.
  std::mutex mu_;
  std::condition_variable cv_;
  int openStreams_ = 2;
  bool done_ = false;
  ProcessExit result_;
};

}  // namespace quenra::platform
