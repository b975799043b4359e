#pragma once

// Local stand-ins for the three model providers' streaming APIs, on 127.0.0.1:
//   anthropic  POST /v1/messages                                   x-api-key
//   openai     POST /v1/responses                                  Authorization: Bearer
//   gemini     POST /v1beta/models/{model}:streamGenerateContent?alt=sse   x-goog-api-key
// Each checks a request as its provider would (key, fixed reasoning settings, tool definitions,
// and the replayed history: tool calls answered, reasoning and signatures sent back exactly as
// they were issued) and refuses it in the provider's own error shape, naming the problem. An
// accepted request is answered with the next scripted turn, rendered in the provider's real event
// shapes. The script is provider-neutral JSON, the same in-process and over the control port of
// quenra_fake_model:
//
// {
//   "output": [                                        the answer, in order
//     {"reasoning": "text", "signature": "...", "summary": ["part", ...]},   signature: made up if absent
//     {"text": "..."},
//     {"tool_call": {"name": "...", "arguments": "{...}", "id": "..."}}     id: made up if absent
//   ],
//   "pieces": 3,              texts, reasoning and tool-call arguments split into this many events
//   "usage": {"input": 10, "output": 20},
//   "keep_alives": true,      the provider's keep-alives, comments and stray blank lines in between
//   "error_after": 2,         an in-stream error event after this many events; the stream ends there
//   "error": {"type": "...", "message": "..."},   its content, and that of an error status
//   "error_form": "nested",   openai: "flat" (documented) or "nested" (observed); gemini: "data" or "bare"
//   "drop_after": 3,          the connection closes after this many events
//   "stall_after": 3,         the stream holds after this many events until the client leaves
//   "chunk_delay_ms": 5,      a pause before each event
//   "status": 429,            an error status instead of a stream
//   "thought_parts": true,    gemini: reasoning as thought parts although none were asked for
//   "content_type": "...",    another content type for the stream
//   "reply": {...}            a raw reply (the form of Reply::fromJson) instead of all of the above
// }
// A request that finds no scripted turn gets a 500 in the provider's error shape.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_http_server.h"

namespace quenra::fakes {

enum class ModelProvider { Anthropic, OpenAI, Gemini };

std::optional<ModelProvider> parseModelProvider(std::string_view name);
std::string_view modelProviderName(ModelProvider provider);

class FakeModelService {
 public:
  // An empty model accepts any model name.
  FakeModelService(ModelProvider provider, std::string apiKey, std::string model = {});
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  ModelProvider provider() const { return provider_; }
  // The base URL the client is configured with: "http://127.0.0.1:PORT" (anthropic, gemini) or
  // "http://127.0.0.1:PORT/v1" (openai).
  std::string baseUrl() const;
  FakeHttpServer& server() { return *server_; }

  // Queues a turn; each accepted request takes the next one.
  void script(const nlohmann::json& turn);
  // Forgets scripts, requests and everything issued.
  void reset();
  // The JSON bodies of the requests received, oldest first.
  std::vector<nlohmann::json> requestBodies() const;

  struct Issued;  // what earlier answers gave out, for checking replays

 private:
  Reply answer(const RecordedRequest& request);

  const ModelProvider provider_;
  const std::string apiKey_;
  const std::string model_;
  // Guards scripts_, turnNumber_ and *issued_.
  mutable std::mutex mu_;
  std::deque<nlohmann::json> scripts_;
  int turnNumber_ = 0;
  std::unique_ptr<Issued> issued_;
  std::unique_ptr<FakeHttpServer> server_;  // last: its threads stop before the rest goes
};

}  // namespace quenra::fakes
