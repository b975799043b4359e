#pragma once

// The tool-using conversation both agents run: stream a model turn while watching it for silence,
// run the tools it asks for one after another, feed their results back, compact the conversation
// when it grows past a token budget, and stop at the first turn without tool calls.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ai/conversation.h"
#include "ai/model.h"
#include "core/context.h"
#include "core/error.h"
#include "core/reporter.h"

namespace quenra::ai {

using std::chrono::milliseconds;

// Runs one tool call: the tool's name and its arguments (a JSON text) to the result text.
using ToolDispatchFunc =
    std::function<Result<std::string>(const Context& ctx, const std::string& name, const std::string& arguments)>;
// Returns a shorter conversation, or an error when it could not make one.
using CompactFunc =
    std::function<Result<std::vector<Message>>(const Context& ctx, const std::vector<Message>& messages)>;

inline constexpr milliseconds kAgentLoopTimeout = std::chrono::minutes(30);
inline constexpr milliseconds kAgentIdleTimeout = std::chrono::minutes(5);
inline constexpr milliseconds kAgentToolTimeout = std::chrono::minutes(10);
inline constexpr milliseconds kAgentHeartbeatInterval = std::chrono::seconds(20);
// After an idle timeout, how long the receiving task may take to notice the cancelled turn.
inline constexpr milliseconds kAgentIdleDrain = std::chrono::seconds(2);

struct AgentLoopConfig {
  std::vector<ToolInfo> tools;  // none: no tool option is passed
  std::string label;            // the word of the progress texts ("Researching")
  std::string logger;           // the logger of every log line
  int64_t maxToolTurns = 0;     // most model turns; below 1: no limit
  milliseconds timeout{0};      // the whole loop; 0 or less: none
  milliseconds idleTimeout{0};  // longest silence between two chunks of a turn; 0 or less: none
  milliseconds toolTimeout{0};  // one tool call; 0 or less: none
  milliseconds heartbeatInterval{0};
  std::set<std::string> toolTimeoutExempt;  // run under the caller's context, without any limit
  int64_t compactAtTokens = 0;              // 0 or less: never compact
  CompactFunc compact;                      // absent: never compact
  Reporter reporter;
  milliseconds idleDrain = kAgentIdleDrain;
};

// The research agent's settings; the compaction trigger and operation are its own.
AgentLoopConfig defaultResearchLoopConfig(std::vector<ToolInfo> tools, int64_t compactAtTokens, CompactFunc compact,
                                          Reporter reporter);
// The advisor's settings: a tool-turn limit of its own (1 when it offers no tools), delegated
// research exempt from the per-tool limit, no compaction.
AgentLoopConfig defaultAdvisorLoopConfig(std::vector<ToolInfo> tools, int64_t maxToolTurns, Reporter reporter);

struct AgentLoopResult {
  Message final;                  // the answer of the last turn
  std::vector<Message> messages;  // the initial messages, every answer and every tool-result message
};

Result<AgentLoopResult> runAgentLoop(const Context& ctx, AgenticModel& model, std::vector<Message> messages,
                                     const ToolDispatchFunc& dispatch, const AgentLoopConfig& config);

// One streamed turn without tools; the trimmed text of the merged answer.
Result<std::string> generateAgenticText(const Context& ctx, AgenticModel& model, const std::vector<Message>& messages,
                                        const ModelOptions& options);

}  // namespace quenra::ai
