#pragma once

// A model handle that plays scripted turns, for the agent loop's tests: each turn is a list of
// steps (a chunk, an error, a stall) that recv() hands out one by one. It records what each turn
// was given, and every stream it opened can be watched for being closed.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/model.h"

namespace quenra::ai::testing {

struct Step {
  enum class Kind { Chunk, Error, Stall, Delay };
  Kind kind = Kind::Chunk;
  Message chunk;
  std::string error;
  // Stall: wait until the stream is closed or its context ends (then fail), or, when ignoreClose,
  // until the model's release() whatever happens.
  bool ignoreClose = false;
  std::chrono::milliseconds delay{0};

  static Step text(std::string t) {
    Step s;
    s.chunk = Message{Role::Assistant, {ContentBlock{AssistantGenText{std::move(t), {}}, 0}}, std::nullopt};
    return s;
  }
  static Step call(std::string id, std::string name, std::string arguments, int index = 1) {
    Step s;
    s.chunk = Message{Role::Assistant,
                      {ContentBlock{FunctionToolCall{std::move(id), std::move(name), std::move(arguments), {}}, index}},
                      std::nullopt};
    return s;
  }
  static Step usage(int64_t total) {
    Step s;
    s.chunk = Message{Role::Assistant, {}, ResponseMeta{TokenUsage{0, 0, total}, {}}};
    return s;
  }
  static Step fails(std::string text) {
    Step s;
    s.kind = Kind::Error;
    s.error = std::move(text);
    return s;
  }
  static Step stall(bool ignoreClose = false) {
    Step s;
    s.kind = Kind::Stall;
    s.ignoreClose = ignoreClose;
    return s;
  }
  static Step wait(std::chrono::milliseconds d) {
    Step s;
    s.kind = Kind::Delay;
    s.delay = d;
    return s;
  }
};

struct Turn {
  std::vector<Step> steps;  // the end of the answer follows the last step
  std::string startError;   // the stream fails to start
};

struct TurnRequest {
  std::vector<Message> messages;
  ModelOptions options;
  std::optional<Context::Clock::time_point> deadline;
};

class ScriptedModel : public AgenticModel {
 public:
  explicit ScriptedModel(std::vector<Turn> turns = {}) : turns_(turns.begin(), turns.end()) {}
  ~ScriptedModel() override { release(); }

  void add(Turn turn) {
    std::lock_guard lock(shared_->mu);
    turns_.push_back(std::move(turn));
  }

  Result<std::unique_ptr<ChunkStream>> stream(const Context& ctx, const std::vector<Message>& messages,
                                              const ModelOptions& options) override {
    std::lock_guard lock(shared_->mu);
    requests_.push_back(TurnRequest{messages, options, ctx.deadline()});
    if (turns_.empty()) return fail(Error::plain("no scripted turn"));
    Turn turn = std::move(turns_.front());
    turns_.pop_front();
    if (!turn.startError.empty()) return fail(Error::plain(turn.startError));
    ++opened_;
    return std::unique_ptr<ChunkStream>(new Stream(ctx, shared_, std::move(turn.steps)));
  }

  std::vector<TurnRequest> requests() const {
    std::lock_guard lock(shared_->mu);
    return requests_;
  }
  int opened() const {
    std::lock_guard lock(shared_->mu);
    return opened_;
  }
  int closed() const {
    std::lock_guard lock(shared_->mu);
    return shared_->closed;
  }
  // Lets every stall that ignores closing go on.
  void release() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->released = true;
    }
    shared_->cv.notify_all();
  }
  // True once a recv() has reached a stall.
  bool waitStalled(std::chrono::milliseconds timeout) {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->stalls > 0; });
  }

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    int closed = 0;
    int stalls = 0;
    bool released = false;
  };

  class Stream : public ChunkStream {
   public:
    // Like a real client's, the stream ends with its context: a stall then gives up.
    Stream(const Context& ctx, std::shared_ptr<Shared> shared, std::vector<Step> steps)
        : shared_(std::move(shared)), steps_(steps.begin(), steps.end()) {
      registration_ = ctx.onCancel([this] {
        {
          std::lock_guard lock(shared_->mu);
          ended_ = true;
        }
        shared_->cv.notify_all();
      });
    }
    ~Stream() override {
      registration_.release();
      close();
    }

    Result<std::optional<Message>> recv() override {
      std::unique_lock lock(shared_->mu);
      for (;;) {
        if (closed_) return fail(Error::plain("stream closed"));
        if (steps_.empty()) return std::optional<Message>();
        Step step = std::move(steps_.front());
        steps_.pop_front();
        switch (step.kind) {
          case Step::Kind::Chunk:
            return std::optional<Message>(std::move(step.chunk));
          case Step::Kind::Error:
            return fail(Error::plain(step.error));
          case Step::Kind::Delay:
            shared_->cv.wait_for(lock, step.delay, [&] { return closed_ || ended_; });
            continue;
          case Step::Kind::Stall:
            ++shared_->stalls;
            shared_->cv.notify_all();
            if (step.ignoreClose) {
              shared_->cv.wait(lock, [&] { return shared_->released; });
              return fail(Error::plain("released"));
            }
            shared_->cv.wait(lock, [&] { return closed_ || ended_; });
            return fail(Error::plain(closed_ ? "stream closed" : "request cancelled"));
        }
      }
    }

    void close() override {
      {
        std::lock_guard lock(shared_->mu);
        if (closed_) return;
        closed_ = true;
        ++shared_->closed;
      }
      shared_->cv.notify_all();
    }

   private:
    std::shared_ptr<Shared> shared_;
    std::deque<Step> steps_;  // guarded by shared_->mu
    bool closed_ = false;     // guarded by shared_->mu
    bool ended_ = false;      // the context has ended; guarded by shared_->mu
    CancelRegistration registration_;
  };

  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::deque<Turn> turns_;             // guarded by shared_->mu
  std::vector<TurnRequest> requests_;  // guarded by shared_->mu
  int opened_ = 0;                     // guarded by shared_->mu
};

// A reporter that records what a client would see, from any thread.
struct Event {
  std::string kind;  // "progress" or "log"
  double progress = 0;
  double total = 0;
  std::string level;
  std::string logger;
  std::string message;
};

class RecordingReporter {
 public:
  Reporter reporter() {
    Reporter r;
    r.progress = [this](const Context&, double progress, double total, const std::string& message) {
      std::lock_guard lock(mu_);
      events_.push_back(Event{"progress", progress, total, "", "", message});
    };
    r.log = [this](const Context&, const std::string& level, const std::string& logger, const std::string& message) {
      std::lock_guard lock(mu_);
      events_.push_back(Event{"log", 0, 0, level, logger, message});
    };
    return r;
  }
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> progressTexts() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.kind == "progress") out.push_back(e.message);
    }
    return out;
  }
  // "level message" of every log line.
  std::vector<std::string> logLines() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.kind == "log") out.push_back(e.level + " " + e.message);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

}  // namespace quenra::ai::testing
