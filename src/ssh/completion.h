#pragma once

// A result that one thread delivers once and another waits for, with a deadline and the caller's
// cancellation; a caller that gives up can say what to do with a result that arrives too late.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core/context.h"
#include "core/error.h"

namespace quenra::ssh {

template <class T>
class Completion {
 public:
  using Value = Result<T>;
  using Clock = std::chrono::steady_clock;

  // The first value wins. A value that arrives after abandon() goes to the abandon handler.
  void set(Value value) {
    std::function<void(Value&)> late;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) return;
      value_ = std::move(value);
      late = std::move(late_);
      late_ = nullptr;
    }
    // value_ never changes once set, so it can be read without the lock from here on.
    if (late) late(*value_);
    cv_.notify_all();
  }

  // Waits until the value is there, the deadline passes or ctx (when given) ends; nullopt unless
  // the value came.
  std::optional<Value> waitUntil(Clock::time_point deadline, const Context* ctx = nullptr) {
    CancelRegistration registration;
    if (ctx != nullptr) {
      registration = ctx->onCancel([this] {
        { std::lock_guard<std::mutex> lock(mu_); }
        cv_.notify_all();
      });
    }
    std::optional<Value> out;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_until(lock, deadline, [&] { return value_.has_value() || (ctx != nullptr && ctx->done()); });
      if (value_) out = *value_;
    }
    return out;
  }

  std::optional<Value> waitFor(std::chrono::milliseconds timeout, const Context* ctx = nullptr) {
    return waitUntil(Clock::now() + timeout, ctx);
  }

  // Waits until the value is there or ctx ends.
  std::optional<Value> wait(const Context& ctx) { return waitUntil(Clock::now() + std::chrono::hours(24 * 365), &ctx); }

  // The caller has gone: a value that is there already, or comes later, is handed to onLate.
  void abandon(std::function<void(Value&)> onLate) {
    std::optional<Value> already;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (value_) {
        already = value_;
      } else {
        late_ = std::move(onLate);
        return;
      }
    }
    onLate(*already);
  }

 private:
  std::mutex mu_;  // guards value_ and late_
  std::condition_variable cv_;
  std::optional<Value> value_;
  std::function<void(Value&)> late_;
};

}  // namespace quenra::ssh
