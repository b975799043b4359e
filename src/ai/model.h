#pragma once

// A language model as the agents use it: one streamed turn at a time, any number of turns at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/conversation.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace quenra::ai {

struct ToolInfo {
  std::string name;
  std::string description;
  Json parameters;  // a JSON-schema object
};

// Replaces the OpenAI client's reasoning settings for one turn; an empty member keeps the
// default. Other providers ignore it.
struct OpenAIReasoningOverride {
  std::string effort;
  std::string summary;
};

struct ModelOptions {
  std::vector<ToolInfo> tools;
  std::optional<OpenAIReasoningOverride> openAIReasoning;
};

// The answer of one turn as it arrives. recv() and close() may be called from different threads
// (recv() from one thread at a time); the stream must outlive a recv() that is still running.
class ChunkStream {
 public:
  virtual ~ChunkStream() = default;
  // The next chunk (an assistant message holding pieces of the answer), nullopt at the end of the
  // answer, or the error that ended it. After the end or an error, further calls give the same.
  virtual Result<std::optional<Message>> recv() = 0;
  // Stops the turn: the request is abandoned and its connection closed; a recv() that is waiting
  // returns. Destroying the stream closes it.
  virtual void close() = 0;
};

class AgenticModel {
 public:
  virtual ~AgenticModel() = default;
  // Starts one turn. Fails at once when the request cannot be made or the provider refuses it; the
  // stream then lives under `ctx`: ending the context ends the transfer.
  virtual Result<std::unique_ptr<ChunkStream>> stream(const Context& ctx, const std::vector<Message>& messages,
                                                      const ModelOptions& options) = 0;
};

}  // namespace quenra::ai
