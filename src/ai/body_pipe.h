#pragma once

// Carries one response from the thread that runs the HTTP transfer to the thread that decodes it.
// The buffer is bounded: a writer waits while it is full, so a reader that falls behind slows the
// transfer instead of growing memory.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "ai/event_stream.h"
#include "core/error.h"
#include "net/http_client.h"

namespace quenra::ai {

class BodyPipe final : public net::BodySink, public ByteSource {
 public:
  explicit BodyPipe(std::size_t capacity = std::size_t{1} << 20) : capacity_(capacity) {}

  // Transfer side.
  bool onHead(const net::ResponseHead& head) override;
  bool onData(std::string_view piece) override;
  // The transfer is over; `error` says why it did not end cleanly.
  void finish(std::optional<Error> error);
  // Ends the pipe now: readers get `error` at once, writers stop.
  void abort(const Error& error);

  // Reader side.
  Result<net::ResponseHead> waitHead();
  Result<std::size_t> read(char* buffer, std::size_t capacity) override;
  // The reader leaves: the transfer stops at its next piece.
  void close() override;

 private:
  const std::size_t capacity_;
  // Guards every member below.
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<net::ResponseHead> head_;
  std::string buffer_;
  std::size_t readPos_ = 0;
  bool finished_ = false;
  std::optional<Error> finishError_;
  std::optional<Error> abortError_;
  bool closed_ = false;
};

}  // namespace quenra::ai
