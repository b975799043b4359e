#pragma once

// The research agent: its own model plans queries, calls the four web operations through the
// agent loop and writes a cited Markdown report. When the conversation outgrows the model's
// context window, older findings are condensed into working notes by the same model.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/agent_loop.h"
#include "ai/model.h"
#include "core/context.h"
#include "core/error.h"
#include "core/reporter.h"

namespace quenra::ai {

// Research as the advisor and the web_research tool see it.
class Researcher {
 public:
  virtual ~Researcher() = default;
  virtual Result<std::string> research(const Context& ctx, std::string_view query,
                                       const std::optional<std::string>& context, const Reporter& reporter) = 0;
};

inline constexpr int64_t kDefaultResearchContextWindow = 200000;
inline constexpr milliseconds kCompactionTimeLimit = std::chrono::minutes(5);
inline constexpr milliseconds kCompactionHeartbeat = std::chrono::seconds(20);

// The time limits of a research run; tests shorten them.
struct ResearchTimings {
  milliseconds loopTimeout = kAgentLoopTimeout;
  milliseconds idleTimeout = kAgentIdleTimeout;
  milliseconds toolTimeout = kAgentToolTimeout;
  milliseconds heartbeatInterval = kAgentHeartbeatInterval;
  milliseconds idleDrain = kAgentIdleDrain;
  milliseconds compactionLimit = kCompactionTimeLimit;
  milliseconds compactionHeartbeat = kCompactionHeartbeat;
};

class ModelResearcher : public Researcher {
 public:
  // A window of 0 or less means 200000 tokens.
  ModelResearcher(std::shared_ptr<AgenticModel> model, std::string apiKey, int64_t contextWindowTokens,
                  ResearchTimings timings = {});

  Result<std::string> research(const Context& ctx, std::string_view query, const std::optional<std::string>& context,
                               const Reporter& reporter) override;

  // The loop settings of one run: the four web tools, compaction bound to the call's reporter.
  AgentLoopConfig loopConfig(const Reporter& reporter) const;
  // Condenses the older part of a research conversation; never fails (see research_compaction.h).
  std::vector<Message> compactResearchMessages(const Context& ctx, const std::vector<Message>& messages,
                                               const Reporter& reporter) const;
  // The compaction step's model call: notes that condense `input` for the question.
  Result<std::string> summarizeResearchFindings(const Context& ctx, std::string_view question, std::string_view input,
                                                const Reporter& reporter) const;

  int64_t contextWindowTokens() const { return contextWindowTokens_; }

 private:
  std::shared_ptr<AgenticModel> model_;
  std::string apiKey_;
  int64_t contextWindowTokens_;
  ResearchTimings timings_;
};

std::shared_ptr<ModelResearcher> newModelResearcher(std::shared_ptr<AgenticModel> model, std::string apiKey,
                                                    int64_t contextWindowTokens);

// A kinded error passes unchanged; any other becomes an API error with the given message.
Error normalizeResearchError(const Error& err, const char* message);

}  // namespace quenra::ai
