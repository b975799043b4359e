#pragma once

// The advisor: a stronger model that the executing agent consults over several turns. Each turn is
// one run of the agent loop with a system prompt rebuilt for that turn; the model may search and
// read the web, and delegate to the research agent, when those are configured.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ai/agent_loop.h"
#include "ai/conversation.h"
#include "ai/model.h"
#include "core/context.h"
#include "core/error.h"
#include "core/reporter.h"

namespace quenra::ai {
class Researcher;
}

namespace quenra::advisor {

inline constexpr int64_t kDefaultMaxToolTurns = 20;
inline constexpr int64_t kDefaultMaxTurns = 10;

struct AdvisorCapabilities {
  bool webSearch = false;    // a web-search key is configured
  bool webResearch = false;  // a research agent is present
  bool hasAnyTool() const { return webSearch || webResearch; }
};

// What one consultation gives back: the advice, and the whole conversation without system
// messages.
struct Consultation {
  std::string advice;
  std::vector<ai::Message> history;
};

// The advisor as its tools see it.
class Advisor {
 public:
  virtual ~Advisor() = default;
  virtual AdvisorCapabilities capabilities() const = 0;
  // One advisor turn: the system prompt, the earlier conversation (its system messages are
  // ignored) and the new user message. Kinded errors keep their kind; any other failure is an API
  // error "advisor generation failed".
  virtual Result<Consultation> consult(const Context& ctx, const std::string& systemPrompt,
                                       const std::vector<ai::Message>& history, const std::string& userMessage,
                                       const Reporter& reporter) = 0;
};

// The time limits of one consultation; tests shorten them.
struct AdvisorTimings {
  ai::milliseconds loopTimeout = ai::kAgentLoopTimeout;
  ai::milliseconds idleTimeout = ai::kAgentIdleTimeout;
  ai::milliseconds toolTimeout = ai::kAgentToolTimeout;
  ai::milliseconds heartbeatInterval = ai::kAgentHeartbeatInterval;
  ai::milliseconds idleDrain = ai::kAgentIdleDrain;
};

class ModelAdvisor : public Advisor {
 public:
  // An empty key offers no web tools; a null researcher offers no web_research. maxToolTurns below
  // 1 means no limit (an advisor without tools always has one turn).
  ModelAdvisor(std::shared_ptr<ai::AgenticModel> model, std::string apiKey, std::shared_ptr<ai::Researcher> researcher,
               int64_t maxToolTurns, AdvisorTimings timings = {});

  AdvisorCapabilities capabilities() const override;
  Result<Consultation> consult(const Context& ctx, const std::string& systemPrompt,
                               const std::vector<ai::Message>& history, const std::string& userMessage,
                               const Reporter& reporter) override;

  // The loop settings of one consultation.
  ai::AgentLoopConfig loopConfig(const Reporter& reporter) const;
  int64_t maxToolTurns() const { return maxToolTurns_; }

 private:
  Result<std::string> dispatch(const Context& ctx, const std::string& name, const std::string& arguments,
                               const Reporter& reporter) const;

  std::shared_ptr<ai::AgenticModel> model_;
  std::string apiKey_;
  std::shared_ptr<ai::Researcher> researcher_;
  int64_t maxToolTurns_;
  AdvisorTimings timings_;
};

std::shared_ptr<ModelAdvisor> newModelAdvisor(std::shared_ptr<ai::AgenticModel> model, std::string apiKey,
                                              std::shared_ptr<ai::Researcher> researcher, int64_t maxToolTurns);

// The tools offered to the advisor model, in order: web_search and web_extract with web search,
// then web_research with a researcher.
std::vector<ai::ToolInfo> advisorToolInfos(const AdvisorCapabilities& capabilities);
const ai::ToolInfo& advisorWebResearchToolInfo();

// The dispatch of an advisor without tools: every call fails.
Result<std::string> noopDispatch(const Context& ctx, const std::string& name, const std::string& arguments);

// The conversation without its system messages.
std::vector<ai::Message> advisorConversationHistory(const std::vector<ai::Message>& messages);

}  // namespace quenra::advisor
