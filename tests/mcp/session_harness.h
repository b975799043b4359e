#pragma once

// Runs Server::run on a real ByteStreamTransport whose two byte streams live in memory: the test
// writes the client's lines and reads back every line the server wrote.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "mcp/server.h"
#include "mcp/transport.h"

namespace quenra::mcp::testing_support {

using namespace std::chrono_literals;

// The client-to-server byte stream. Reads block until bytes arrive or the stream is closed.
class InputPipe {
 public:
  void write(std::string_view bytes) {
    std::lock_guard lock(mu_);
    data_.append(bytes);
    cv_.notify_all();
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // At most `maxChunk` bytes per read, so that framing across reads gets exercised.
  long read(char* buf, size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !data_.empty() || closed_; });
    if (data_.empty()) return 0;
    size_t take = std::min({n, data_.size(), maxChunk});
    std::memcpy(buf, data_.data(), take);
    data_.erase(0, take);
    return static_cast<long>(take);
  }
  size_t maxChunk = 1 << 20;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string data_;
  bool closed_ = false;
};

// Tells the client side what to do with a message the server wrote; a returned message is sent
// back to the server (a scripted answer to a ping or an elicitation request).
using Responder = std::function<std::optional<Json>(const Json& message)>;

// Both byte streams and what the client side saw. Shared with the transport, because a reader that
// run() leaves behind (after `stop`) may still be inside a read when the test ends.
class Wire {
 public:
  InputPipe input;

  void setResponder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }
  void send(const std::string& line) { input.write(line + "\n"); }

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::optional<Json> waitFor(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    cv_.wait_for(lock, limit, [&] {
      for (const auto& line : lines_) {
        Json msg = Json::parse(line, nullptr, false);
        if (pred(msg)) {
          found = std::move(msg);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // From now on writes fail, as on a stream whose reader went away.
  void closeOutput() {
    std::lock_guard lock(mu_);
    outputClosed_ = true;
  }
  // From now on writes block, as on a pipe whose reader stopped reading, until released.
  void stallOutput() {
    std::lock_guard lock(mu_);
    stalled_ = true;
  }
  void releaseOutput() {
    std::lock_guard lock(mu_);
    stalled_ = false;
    releasedCv_.notify_all();
  }
  int stalledWrites() const {
    std::lock_guard lock(mu_);
    return stalledWrites_;
  }

  bool collect(std::string_view bytes) {
    std::vector<Json> answers;
    {
      std::unique_lock lock(mu_);
      if (stalled_) {
        ++stalledWrites_;
        releasedCv_.wait(lock, [&] { return !stalled_; });
        --stalledWrites_;
      }
      if (outputClosed_) return false;
      partial_.append(bytes);
      size_t nl;
      while ((nl = partial_.find('\n')) != std::string::npos) {
        std::string line = partial_.substr(0, nl);
        partial_.erase(0, nl + 1);
        if (responder_) {
          Json msg = Json::parse(line, nullptr, false);
          if (auto answer = responder_(msg)) answers.push_back(std::move(*answer));
        }
        lines_.push_back(std::move(line));
      }
      cv_.notify_all();
    }
    for (const auto& a : answers) send(dumpJson(a));
    return true;
  }

 private:
  mutable std::mutex mu_;  // guards the output side below
  std::condition_variable cv_;
  std::string partial_;
  std::vector<std::string> lines_;
  Responder responder_;
  bool outputClosed_ = false;
  bool stalled_ = false;
  int stalledWrites_ = 0;
  std::condition_variable releasedCv_;
};

class SessionHarness {
 public:
  explicit SessionHarness(Server& server) : server_(server), wire_(std::make_shared<Wire>()) {
    transport_ =
        std::make_shared<ByteStreamTransport>([wire = wire_](char* buf, size_t n) { return wire->input.read(buf, n); },
                                              [wire = wire_](std::string_view bytes) { return wire->collect(bytes); });
  }
  ~SessionHarness() {
    wire_->releaseOutput();
    wire_->input.close();
    if (runner_.joinable()) runner_.join();
  }

  InputPipe& input() { return wire_->input; }
  void setResponder(Responder r) { wire_->setResponder(std::move(r)); }

  void start(Context stop = Context::background()) {
    std::promise<Status> promise;
    result_ = promise.get_future();
    runner_ = std::thread(
        [this, stop, promise = std::move(promise)]() mutable { promise.set_value(server_.run(transport_, stop)); });
  }
  void send(const std::string& line) { wire_->send(line); }
  void send(const Json& message) { send(dumpJson(message)); }
  void endInput() { wire_->input.close(); }
  void closeOutput() { wire_->closeOutput(); }
  void stallOutput() { wire_->stallOutput(); }
  void releaseOutput() { wire_->releaseOutput(); }
  int stalledWrites() const { return wire_->stalledWrites(); }

  // The result of run(); a run that does not return in time is a hang, which ends the test binary.
  Status waitResult(std::chrono::milliseconds limit = 20s) {
    if (result_.wait_for(limit) != std::future_status::ready) {
      std::fprintf(stderr, "Server::run did not return within %lld ms\n", static_cast<long long>(limit.count()));
      std::abort();
    }
    runner_.join();
    return result_.get();
  }
  bool finished() const { return result_.wait_for(0s) == std::future_status::ready; }
  // Sends every line, ends the input and waits for run() to return.
  Status runScript(const std::vector<std::string>& lines) {
    start();
    for (const auto& line : lines) send(line);
    endInput();
    return waitResult();
  }

  std::vector<std::string> lines() const { return wire_->lines(); }
  std::vector<Json> messages() const {
    std::vector<Json> out;
    for (const auto& line : lines()) out.push_back(Json::parse(line));
    return out;
  }
  // Waits for a written message that satisfies `pred` and returns the first such one.
  std::optional<Json> waitFor(const std::function<bool(const Json&)>& pred, std::chrono::milliseconds limit = 10s) {
    return wire_->waitFor(pred, limit);
  }
  std::optional<Json> waitForResponse(const Json& id, std::chrono::milliseconds limit = 10s) {
    return waitFor(
        [&](const Json& m) { return m.is_object() && m.contains("id") && m["id"] == id && !m.contains("method"); },
        limit);
  }

 private:
  Server& server_;
  std::shared_ptr<Wire> wire_;
  std::shared_ptr<ByteStreamTransport> transport_;
  std::thread runner_;
  std::future<Status> result_;
};

// Answers the server's requests of one method with a fixed result.
inline Responder answerRequests(std::string method, Json result) {
  return [method = std::move(method), result = std::move(result)](const Json& m) -> std::optional<Json> {
    if (!m.is_object() || m.value("method", "") != method || !m.contains("id")) return std::nullopt;
    return Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", result}};
  };
}

}  // namespace quenra::mcp::testing_support
