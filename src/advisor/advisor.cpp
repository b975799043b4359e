/*
 * Runs one advisor turn as an agent loop over a model, with a tool set that depends on what was
 * configured. The API key and the researcher decide the capabilities, these decide the tools
 * listed in the loop settings, and that list decides whether tool calls reach the real dispatch or
 * one that refuses them. A consultation puts a fresh system prompt before the earlier messages,
 * runs the loop, and returns the final text with the conversation stripped of system messages. No
 * conversation is kept in the object, so the caller has to pass the returned history back in on
 * the next turn.
 */
#include "advisor/advisor.h"

#include <mutex>

#include "advisor/progress_sequence.h"
#include "ai/agent_text.h"
#include "ai/research_tools.h"
#include "ai/researcher.h"
#include "core/format.h"

namespace quenra::advisor {

namespace {

// Shared by the tool description and the dispatch, so the name the model is offered is the one
// that gets routed to the researcher.
constexpr std::string_view kWebResearch = "web_research";

}  // namespace

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid. Only "query" is required; "context" may be left out.
const ai::ToolInfo& advisorWebResearchToolInfo() {
  static const ai::ToolInfo info{
      std::string(kWebResearch),
      "Delegate an end-to-end research task. Prefer this over multiple web_search/web_extract calls when the "
      "question requires synthesizing multiple sources, cross-referencing docs, or otherwise going beyond a single "
      "targeted lookup. Returns a structured Markdown report with citations.",
      Json{{"type", "object"},
           {"properties",
            {{"query", {{"type", "string"}, {"description", "Research topic or question to investigate"}}},
             {"context",
              {{"type", "string"},
               {"description", "Optional additional context or constraints to guide the research"}}}}},
           {"required", {"query"}}}};
  return info;
}

std::vector<ai::ToolInfo> advisorToolInfos(const AdvisorCapabilities& capabilities) {
  std::vector<ai::ToolInfo> tools;
  if (capabilities.webSearch) {
    // Picks just these two from the research agent's tools, so anything else that agent may use is
    // not offered to the advisor.
    for (const auto& info : ai::researchToolInfos()) {
      if (info.name == "web_search" || info.name == "web_extract") tools.push_back(info);
    }
  }
  if (capabilities.webResearch) tools.push_back(advisorWebResearchToolInfo());
  return tools;
}

Result<std::string> noopDispatch(const Context&, const std::string& name, const std::string&) {
  return fail(Error::plain("advisor has no tools configured but received a call to " + quote(name)));
}

std::vector<ai::Message> advisorConversationHistory(const std::vector<ai::Message>& messages) {
  std::vector<ai::Message> kept;
  kept.reserve(messages.size());
  for (const auto& m : messages) {
    if (m.role != ai::Role::System) kept.push_back(m);
  }
  return kept;
}

ModelAdvisor::ModelAdvisor(std::shared_ptr<ai::AgenticModel> model, std::string apiKey,
                           std::shared_ptr<ai::Researcher> researcher, int64_t maxToolTurns, AdvisorTimings timings)
    : model_(std::move(model)),
      apiKey_(std::move(apiKey)),
      researcher_(std::move(researcher)),
      maxToolTurns_(maxToolTurns),
      timings_(timings) {}

std::shared_ptr<ModelAdvisor> newModelAdvisor(std::shared_ptr<ai::AgenticModel> model, std::string apiKey,
                                              std::shared_ptr<ai::Researcher> researcher, int64_t maxToolTurns) {
  return std::make_shared<ModelAdvisor>(std::move(model), std::move(apiKey), std::move(researcher), maxToolTurns);
}

// Derived from the key and the researcher on each call, so the tools offered and the capabilities
// reported to callers cannot disagree.
AdvisorCapabilities ModelAdvisor::capabilities() const {
  return AdvisorCapabilities{!apiKey_.empty(), researcher_ != nullptr};
}

// The defaults supply the tool list, turn limit and reporter; the five time limits are then
// replaced by this object's own, which is how shortened timings take effect.
ai::AgentLoopConfig ModelAdvisor::loopConfig(const Reporter& reporter) const {
  ai::AgentLoopConfig config = ai::defaultAdvisorLoopConfig(advisorToolInfos(capabilities()), maxToolTurns_, reporter);
  config.timeout = timings_.loopTimeout;
  config.idleTimeout = timings_.idleTimeout;
  config.toolTimeout = timings_.toolTimeout;
  config.heartbeatInterval = timings_.heartbeatInterval;
  config.idleDrain = timings_.idleDrain;
  return config;
}

// Sends web_research to the researcher and every other name, known or not, to the web tool
// dispatch with the API key. The reporter is passed on only for research, the one tool here that
// reports progress of its own.
Result<std::string> ModelAdvisor::dispatch(const Context& ctx, const std::string& name, const std::string& arguments,
                                           const Reporter& reporter) const {
  if (name == kWebResearch) {
    if (!researcher_) {
      return fail(
          Error::plain(strprintf("advisor attempted to call %s but no researcher is configured", name.c_str())));
    }
    return ai::dispatchWebResearchTool(ctx, *researcher_, arguments, reporter);
  }
  return ai::dispatchWebTool(ctx, apiKey_, name, arguments);
}

Result<Consultation> ModelAdvisor::consult(const Context& ctx, const std::string& systemPrompt,
                                           const std::vector<ai::Message>& history, const std::string& userMessage,
                                           const Reporter& reporter) {
  if (!model_) return fail(Error::kinded(ErrorKind::Configuration, "advisor model is required"));
  // A delegated research run counts its own progress from 1; renumbering both keeps what the
  // client sees increasing, and only the advisor's own last report says it is complete.
  ProgressSequence sequence(reporter);
  // Both reporters draw on the same sequence, which must outlive the loop. The true flag marks the
  // advisor's own reporter, the false one that of delegated research.
  const Reporter own = sequence.reporter(true);
  const Reporter delegated = sequence.reporter(false);

  ai::AgentLoopConfig config = loopConfig(own);
  ai::ToolDispatchFunc dispatchFn = noopDispatch;
  if (!config.tools.empty()) {
    // Captures the local delegated reporter by reference, which holds because runAgentLoop is
    // called, and returns, within this function.
    dispatchFn = [this, &delegated](const Context& callCtx, const std::string& name, const std::string& arguments) {
      return dispatch(callCtx, name, arguments, delegated);
    };
  }

  std::vector<ai::Message> messages;
  messages.reserve(history.size() + 2);
  messages.push_back(ai::systemMessage(systemPrompt));
  // Old system messages are dropped so that the prompt built for this turn is the only one the
  // model sees; the two extra reserved slots are for that prompt and the new user message.
  for (const auto& m : history) {
    if (m.role != ai::Role::System) messages.push_back(m);
  }
  messages.push_back(ai::userMessage(userMessage));

  auto result = ai::runAgentLoop(ctx, *model_, std::move(messages), dispatchFn, config);
  if (!result) {
    // A kinded error goes back unchanged so that callers can still tell its kind; wrapping it
    // would turn, say, a configuration error into an API error.
    if (result.error().findKinded() != nullptr) return fail(result.error());
    return fail(Error::kinded(ErrorKind::API, "advisor generation failed", result.error()));
  }
  return Consultation{ai::agenticMessageText(result->final), advisorConversationHistory(result->messages)};
}

}  // namespace quenra::advisor
