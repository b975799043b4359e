#pragma once

// Progress notifications of one call, and heartbeats that keep a long call alive for clients that
// reset their timeout on progress.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.h"

namespace quenra::mcp {

// What a tool's calls send when nothing else was sent for a while (only for calls that carry a
// progress token).
enum class ProgressHeartbeat {
  Off,
  // The tool reports no progress of its own: a heartbeat's progress is the elapsed seconds.
  Elapsed,
  // The tool reports its own progress: a heartbeat repeats the last value and total, raised just
  // enough to stay increasing.
  Continue,
};

// The notifications/progress of one request's token. Values only go up, as the protocol requires:
// a value not above the last one sent is raised just above it. After finish() nothing more is
// sent (the answer is on its way).
class ProgressChannel {
 public:
  using Clock = std::chrono::steady_clock;
  // Sends the params of one notifications/progress.
  using Send = std::function<void(Json params)>;

  ProgressChannel(Json token, Send send);

  void report(double progress, std::optional<double> total, std::optional<std::string> message);
  // Sends a heartbeat when nothing went out for `interval`; returns when the next one is due.
  Clock::time_point beat(ProgressHeartbeat kind, std::chrono::milliseconds interval);
  // Waits for a send under way, then stops all sending.
  void finish();

 private:
  double raised(double value) const;  // needs mu_
  void sendLocked(double value, std::optional<double> total, std::optional<std::string> message);

  const Json token_;
  const Send send_;
  const Clock::time_point started_;
  std::mutex mu_;  // guards the members below, and orders the sends
  Clock::time_point lastSent_;
  std::optional<double> last_;
  std::optional<double> lastTotal_;
  bool finished_ = false;
};

// Sends the heartbeats of a session's calls from one thread, which runs only while some call is
// registered. Without a thread to spare, calls simply go without heartbeats.
class HeartbeatScheduler {
 public:
  explicit HeartbeatScheduler(std::chrono::milliseconds interval);
  // Stops the thread; one busy sending a heartbeat ends after that send.
  ~HeartbeatScheduler();
  HeartbeatScheduler(const HeartbeatScheduler&) = delete;
  HeartbeatScheduler& operator=(const HeartbeatScheduler&) = delete;

  void add(std::shared_ptr<ProgressChannel> channel, ProgressHeartbeat kind);
  void remove(const ProgressChannel* channel);
  // No heartbeats from now on.
  void stop();

 private:
  struct Shared;
  static void loop(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quenra::mcp
