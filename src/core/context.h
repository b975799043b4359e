#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.h"

namespace quenra {

class CancelRegistration;

// A cancellation tree with deadlines, in the manner of Go's context package. A context ends when it
// is cancelled, when its deadline passes, or when its parent ends; it then reports why through
// err() ("context canceled" or "context deadline exceeded") and runs its onCancel callbacks once.
// Copies refer to the same node; all operations are safe from any thread.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root: never ends; cancelling it does nothing.
  static Context background();

  // A child that can be cancelled by itself.
  Context withCancel() const;
  // A child that ends at the given time (or earlier with its parent).
  Context withDeadline(Clock::time_point when) const;
  Context withTimeout(Clock::duration timeout) const;

  // Ends this context and its descendants with "context canceled"; later calls do nothing.
  void cancel() const;
  // Ends this context with the given reason (used by owners that know better than "canceled").
  void cancelWith(const Error& reason) const;

  bool done() const { return err().has_value(); }
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the context ends: at once (on this thread) when it has already ended,
  // otherwise on the thread that ends it. Destroying the registration before that unregisters
  // the callback and waits for a callback that is already running.
  [[nodiscard]] CancelRegistration onCancel(std::function<void()> fn) const;

  // Blocks until the context ends or the timeout passes; true when it ended.
  bool waitFor(Clock::duration timeout) const;
  void wait() const;

  // How many deadlines the process watches now: those of contexts that have not ended yet.
  static size_t watchedDeadlines();

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context child(std::optional<Clock::time_point> when) const;
  std::shared_ptr<State> state_;
};

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<Context::State> state, uint64_t id) : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept { *this = std::move(other); }
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration() { release(); }

  // Unregisters now; afterwards the callback neither runs nor is running.
  void release();

 private:
  std::weak_ptr<Context::State> state_;
  uint64_t id_ = 0;
};

}  // namespace quenra
