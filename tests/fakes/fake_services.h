#pragma once

// Local stand-ins for the two web services the tools call: the web-search service (POST /search,
// /extract, /crawl, /map with a bearer key) and the documentation index (GET /api/v2/libs/search and
// /api/v2/context, key optional). Each answers like the real service from its request and can be
// told to answer the next request to a path with a scripted reply instead (an error status, a stall,
// a dropped connection, an oversized body...).

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/fake_http_server.h"

namespace quenra::fakes {

// One-shot replies per request path, used in the order they were given.
class ScriptedReplies {
 public:
  void push(std::string path, Reply reply);
  std::optional<Reply> take(const std::string& path);
  void clear();

 private:
  std::mutex mu_;  // guards queues_
  std::map<std::string, std::deque<Reply>> queues_;
};

// The service's own answer to a request.
Reply webSearchAnswer(const RecordedRequest& request, const std::string& apiKey);
Reply docsIndexAnswer(const RecordedRequest& request, const std::string& apiKey);

enum class FakeKind { WebSearch, DocsIndex };

class FakeService {
 public:
  FakeService(FakeKind kind, std::string apiKey, FakeHttpServer::Options options = {});

  FakeHttpServer& server() { return *server_; }
  // The root the service's paths are appended to: "http://127.0.0.1:PORT" for web search,
  // "http://127.0.0.1:PORT/api/v2" for the documentation index.
  std::string baseUrl() const;
  void script(std::string path, Reply reply) { scripted_.push(std::move(path), std::move(reply)); }
  void reset();

 private:
  FakeKind kind_;
  std::string apiKey_;
  ScriptedReplies scripted_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace quenra::fakes
