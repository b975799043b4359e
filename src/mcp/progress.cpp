/*
 * Sends the progress values of a call and fills its quiet stretches with heartbeats. Reports and
 * heartbeats pass through the same channel lock, under which a value is raised, sent and recorded,
 * until finish() closes the channel. The scheduler shares a map of registered channels with one
 * detached thread, which waits for the channel due soonest and calls beat() on it. Adding,
 * removing and stopping wake that thread so that it looks at the map again; it ends when the map
 * is empty or the scheduler is stopping.
 */
#include "mcp/progress.h"

#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <system_error>
#include <thread>

#include "core/format.h"

namespace quenra::mcp {

namespace {

// "running for 15s": whole seconds, or milliseconds under a second.
std::string runningFor(std::chrono::steady_clock::duration elapsed) {
  using namespace std::chrono;
  // Truncated, not rounded: 15.9 s is shown as 15 s, and 0.2507 s as 250 ms.
  auto shown = elapsed >= seconds(1) ? duration_cast<nanoseconds>(duration_cast<seconds>(elapsed))
                                     : duration_cast<nanoseconds>(duration_cast<milliseconds>(elapsed));
  return "running for " + formatDuration(shown);
}

}  // namespace

ProgressChannel::ProgressChannel(Json token, Send send)
    : token_(std::move(token)), send_(std::move(send)), started_(Clock::now()), lastSent_(started_) {}

double ProgressChannel::raised(double value) const {
  if (!std::isfinite(value)) value = last_.value_or(0);  // JSON holds no NaN or infinity
  if (!last_ || value > *last_) return value;
  // After a 5, a report of 3 or of 5 again goes out as the next double above 5, while a 7 goes out
  // unchanged.
  return std::nextafter(*last_, std::numeric_limits<double>::infinity());
}

// Needs mu_ held. send_ runs under that lock, so it must not call back into this channel.
// lastSent_ is taken after the send, so the time a slow send takes does not count towards the next
// interval.
void ProgressChannel::sendLocked(double value, std::optional<double> total, std::optional<std::string> message) {
  Json params = {{"progressToken", token_}, {"progress", value}};
  if (total) params["total"] = *total;
  if (message) params["message"] = std::move(*message);
  send_(std::move(params));
  last_ = value;
  lastTotal_ = total;
  lastSent_ = Clock::now();
}

void ProgressChannel::report(double progress, std::optional<double> total, std::optional<std::string> message) {
  std::lock_guard lock(mu_);
  if (finished_) return;
  sendLocked(raised(progress), total, std::move(message));
}

ProgressChannel::Clock::time_point ProgressChannel::beat(ProgressHeartbeat kind, std::chrono::milliseconds interval) {
  std::lock_guard lock(mu_);
  auto now = Clock::now();
  // The furthest time point puts a finished channel behind those with a nearer due time until it
  // is removed.
  if (finished_) return Clock::time_point::max();
  // A report sent since the last look postpones the heartbeat: with an interval of 15 s and a
  // report at 10 s, the look at 15 s sends nothing and returns 25 s.
  if (now - lastSent_ < interval) return lastSent_ + interval;
  auto elapsed = now - started_;
  double value = 0;
  std::optional<double> total;
  if (kind == ProgressHeartbeat::Elapsed) {
    value = std::round(std::chrono::duration<double, std::milli>(elapsed).count()) / 1000.0;
  } else {
    value = last_.value_or(0);
    total = lastTotal_;
  }
  sendLocked(raised(value), total, runningFor(elapsed));
  return lastSent_ + interval;
}

void ProgressChannel::finish() {
  std::lock_guard lock(mu_);
  finished_ = true;
}

// ---- HeartbeatScheduler ----------------------------------------------------------------------

struct HeartbeatScheduler::Shared {
  struct Entry {
    std::shared_ptr<ProgressChannel> channel;
    ProgressHeartbeat kind;
    ProgressChannel::Clock::time_point due;
  };
  std::chrono::milliseconds interval;
  std::mutex mu;  // guards the members below
  std::condition_variable changed;
  std::map<const ProgressChannel*, Entry> entries;
  bool running = false;
  bool stopping = false;
};

HeartbeatScheduler::HeartbeatScheduler(std::chrono::milliseconds interval) : shared_(std::make_shared<Shared>()) {
  shared_->interval = interval;
}

HeartbeatScheduler::~HeartbeatScheduler() { stop(); }

// Does not wait for the thread. The thread holds its own reference to Shared, so the state
// outlives the scheduler if a heartbeat is still being sent.
void HeartbeatScheduler::stop() {
  std::lock_guard lock(shared_->mu);
  shared_->stopping = true;
  shared_->entries.clear();
  shared_->changed.notify_all();
}

void HeartbeatScheduler::add(std::shared_ptr<ProgressChannel> channel, ProgressHeartbeat kind) {
  if (kind == ProgressHeartbeat::Off || shared_->interval.count() <= 0) return;
  std::lock_guard lock(shared_->mu);
  if (shared_->stopping) return;
  const ProgressChannel* key = channel.get();
  auto due = ProgressChannel::Clock::now() + shared_->interval;
  shared_->entries[key] = Shared::Entry{std::move(channel), kind, due};
  if (!shared_->running) {
    try {
      // The new thread blocks on mu until add() returns, so it cannot clear running before it is
      // set here. As the loop also clears it under mu, a later add() finds either a thread still
      // looping or the need for a new one.
      std::thread(loop, shared_).detach();
      shared_->running = true;
    } catch (const std::system_error&) {
      shared_->entries.erase(key);  // no thread to spare: this call goes without heartbeats
    }
  }
  shared_->changed.notify_all();
}

void HeartbeatScheduler::remove(const ProgressChannel* channel) {
  std::lock_guard lock(shared_->mu);
  shared_->entries.erase(channel);
  shared_->changed.notify_all();
}

void HeartbeatScheduler::loop(std::shared_ptr<Shared> s) {
  std::unique_lock lock(s->mu);
  while (!s->stopping && !s->entries.empty()) {
    auto next = s->entries.begin();
    for (auto it = s->entries.begin(); it != s->entries.end(); ++it) {
      if (it->second.due < next->second.due) next = it;
    }
    auto due = next->second.due;  // a copy: the entry may go while we wait
    if (due > ProgressChannel::Clock::now()) {
      s->changed.wait_until(lock, due);
      // The wait may end by timeout, by a change or for no reason, so the earliest entry is chosen
      // afresh each time.
      continue;
    }
    const ProgressChannel* key = next->first;
    auto channel = next->second.channel;
    auto kind = next->second.kind;
    // Sending may take long or wait for the channel's own lock; add(), remove() and stop() must
    // not be held up by it.
    lock.unlock();
    due = channel->beat(kind, s->interval);
    lock.lock();
    // Holding the channel until here keeps its address from going to a channel added meanwhile.
    if (auto it = s->entries.find(key); it != s->entries.end() && it->second.channel == channel) it->second.due = due;
  }
  s->running = false;
}

}  // namespace quenra::mcp
