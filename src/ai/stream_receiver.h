#pragma once

// One streamed model turn read on a task of its own. The receiving task takes one chunk at a time
// from the stream and hands it over through a one-slot queue, so that the reader can watch a clock
// and a context while it waits. When the reader leaves, the stream is closed and the task stops at
// its next hand-over; a task whose recv() never returns is left behind without holding the reader.

#include <chrono>
#include <memory>
#include <optional>

#include "ai/model.h"
#include "core/context.h"
#include "core/error.h"

namespace quenra::ai {

// The most receiving tasks alive at once in the process; a turn beyond it fails to start.
inline constexpr int kMaxStreamReceivers = 256;

// One result of the stream: a chunk, the end (nullopt) or the error that ended it.
using StreamItem = Result<std::optional<Message>>;

class StreamReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the receiving task. Fails when no thread can be started or too many are alive.
  static Result<std::unique_ptr<StreamReceiver>> start(std::unique_ptr<ChunkStream> stream);

  // Tells the task that the reader has gone and closes the stream.
  ~StreamReceiver();
  StreamReceiver(const StreamReceiver&) = delete;
  StreamReceiver& operator=(const StreamReceiver&) = delete;

  // Makes wait() return when the context ends (until stopWatching).
  void watch(const Context& ctx);
  void stopWatching() { watching_ = false; }

  struct Next {
    std::optional<StreamItem> item;  // a result was handed over
    bool closed = false;             // the task has stopped and nothing more will come
    bool contextEnded = false;       // the watched context has ended
  };
  // Waits for the next result, the task's end, the watched context's end, or the time `until`
  // (whichever comes first; nothing set in the answer means the time has come).
  Next wait(std::optional<Clock::time_point> until);

  // Receiving tasks alive in the process, including those left behind.
  static int alive();

  struct Shared;

 private:
  explicit StreamReceiver(std::shared_ptr<Shared> shared, std::shared_ptr<ChunkStream> stream);
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<ChunkStream> stream_;
  CancelRegistration watchRegistration_;
  bool watching_ = false;
};

}  // namespace quenra::ai
