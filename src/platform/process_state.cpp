/*
 * Checks a start's options and hands the outcome of one process from the thread that watches it to
 * its waiters. The watcher counts the streams down through streamClosed and publishes the outcome
 * through finish. The waits sleep on one condition variable under mu_ and test their condition
 * again on each wake. A published result stays in place, so a later wait returns at once.
 */
#include "platform/process_state.h"

#include <utility>

#include "core/format.h"

namespace quenra::platform {

namespace {

bool hasNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<Error> checkOptionsText(const ProcessOptions& options) {
  for (const auto& arg : options.argv) {
    if (hasNul(arg)) return Error::plain("exec: argument contains a NUL character");
  }
  if (hasNul(options.rawCommandLine)) return Error::plain("exec: command line contains a NUL character");
  if (hasNul(options.workingDir)) return Error::plain("chdir: directory name contains a NUL character");
  for (const auto& [name, value] : options.extraEnv) {
    if (hasNul(name) || hasNul(value)) {
      return Error::plain("exec: environment variable " + quote(name) + " contains a NUL character");
    }
    // A name "A=B" with value "c" would become the entry "A=B=c", which reads as A set to "B=c".
    if (name.empty() || name.find('=') != std::string::npos) {
      return Error::plain("exec: invalid environment variable name " + quote(name));
    }
  }
  return std::nullopt;
}

void ProcessState::streamClosed() {
  std::lock_guard lock(mu_);
  --openStreams_;
  cv_.notify_all();
}

bool ProcessState::streamsClosedWithin(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return openStreams_ == 0; });
}

void ProcessState::finish(ProcessExit exit) {
  std::lock_guard lock(mu_);
  result_ = std::move(exit);
  done_ = true;
  cv_.notify_all();
}

bool ProcessState::finished() {
  std::lock_guard lock(mu_);
  return done_;
}

ProcessExit ProcessState::waitResult() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_; });
  return result_;
}

bool ProcessState::waitResultUntil(const Context& ctx) {
  bool ended = false;
  // The callback only wakes this thread: it runs on whichever thread ends the context (often the
  // shared deadline timer), which must never be held up by the work of one call.
  CancelRegistration reg = ctx.onCancel([&] {
    std::lock_guard lock(mu_);
    ended = true;
    cv_.notify_all();
  });
  // Locked only after onCancel, because the callback takes mu_ too. Declared after reg, so it is
  // released before reg is destroyed.
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done_ || ended; });
  // When both have happened the result wins, so this is still true.
  return done_;
}

}  // namespace quenra::platform
