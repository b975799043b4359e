/*
 * Joins a writer thread and a reader thread through one mutex and one condition variable: each
 * call that changes state does so under the lock and wakes all waiters, which then test their own
 * condition again. onHead and onData feed waitHead and read, finish marks the orderly end, and
 * abort and close release both sides early.
 */
#include "ai/body_pipe.h"

#include <algorithm>
#include <cstring>

namespace quenra::ai {

bool BodyPipe::onHead(const net::ResponseHead& head) {
  std::lock_guard lock(mu_);
  head_ = head;
  changed_.notify_all();
  return !closed_ && !abortError_;
}

bool BodyPipe::onData(std::string_view piece) {
  std::unique_lock lock(mu_);
  // Waits for some free space, not for room for the whole piece: with capacity 10 and 9 unread
  // bytes, a piece of 5 goes in and leaves 14.
  changed_.wait(lock, [&] { return closed_ || abortError_ || buffer_.size() - readPos_ < capacity_; });
  if (closed_ || abortError_) return false;
  if (readPos_ > 0 && readPos_ == buffer_.size()) {
    buffer_.clear();
    readPos_ = 0;
  }
  buffer_.append(piece);
  changed_.notify_all();
  return true;
}

void BodyPipe::finish(std::optional<Error> error) {
  std::lock_guard lock(mu_);
  finished_ = true;
  finishError_ = std::move(error);
  changed_.notify_all();
}

void BodyPipe::abort(const Error& error) {
  std::lock_guard lock(mu_);
  if (!abortError_) abortError_ = error;
  changed_.notify_all();
}

Result<net::ResponseHead> BodyPipe::waitHead() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return head_ || finished_ || abortError_ || closed_; });
  // An abort outranks a head that has already arrived; a head outranks finish and close.
  if (abortError_) return fail(*abortError_);
  if (head_) return *head_;
  if (finishError_) return fail(*finishError_);
  return fail(Error::plain("no response"));
}

Result<std::size_t> BodyPipe::read(char* buffer, std::size_t capacity) {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [&] { return readPos_ < buffer_.size() || finished_ || abortError_ || closed_; });
  // abort and close cut off unread bytes, while finish lets them drain: its error, or the 0 that
  // marks the end, comes after the last byte.
  if (abortError_) return fail(*abortError_);
  if (closed_) return fail(Error::plain("the stream was closed"));
  if (readPos_ < buffer_.size()) {
    std::size_t n = std::min(capacity, buffer_.size() - readPos_);
    std::memcpy(buffer, buffer_.data() + readPos_, n);
    readPos_ += n;
    // Compact once the reader has caught up with a good part of the buffer.
    if (readPos_ == buffer_.size() || readPos_ >= capacity_) {
      buffer_.erase(0, readPos_);
      readPos_ = 0;
    }
    changed_.notify_all();
    return n;
  }
  if (finishError_) return fail(*finishError_);
  return std::size_t{0};
}

void BodyPipe::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace quenra::ai
