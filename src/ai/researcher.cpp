/*
 * Runs a research conversation with a model and keeps its history small enough for the context
 * window. A run starts from a system message and the question, goes through the agent loop with
 * the web tools as its dispatcher, and ends with the text of the final message. The loop also gets
 * a compaction callback, which asks the same model to condense older findings while a heartbeat
 * thread logs progress. If that summary fails or saves nothing, the oldest turn is dropped
 * instead. The callbacks hold a plain pointer to the researcher, so it must outlive the loop.
 */
#include "ai/researcher.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "ai/agent_text.h"
#include "ai/research_compaction.h"
#include "ai/research_prompts.h"
#include "ai/research_tools.h"
#include "core/format.h"

namespace quenra::ai {

namespace {

constexpr const char* kLogger = "web_research";

// Logs "compaction in progress" at a fixed interval until stopped or until the context ends.
class CompactionHeartbeat {
 public:
  // The context and reporter are kept by reference and used from the heartbeat thread, so both
  // must outlive this object.
  CompactionHeartbeat(const Context& ctx, const Reporter& reporter, milliseconds interval)
      : ctx_(ctx), reporter_(reporter), interval_(interval) {}
  ~CompactionHeartbeat() { stop(); }

  // An interval of 0 or less starts no thread, and stop() still works. The cancel callback is
  // registered before the thread starts; a cancellation in between sets stopped_, which beat()
  // sees at its first check.
  Status start() {
    if (interval_.count() <= 0) return {};
    registration_ = ctx_.onCancel([this] { signalStop(); });
    try {
      thread_ = std::thread([this] { beat(); });
    } catch (const std::system_error& e) {
      // The callback captures this, so it is removed when no heartbeat will run.
      registration_.release();
      return fail(Error::plain(std::string("start compaction heartbeat: ") + e.what()));
    }
    return {};
  }

  // Returns once the heartbeat task has stopped.
  void stop() {
    // Signal first, since the join would otherwise wait for a thread that has no reason to end.
    // The destructor calls stop() again after an explicit call; by then the thread is no longer
    // joinable.
    signalStop();
    if (thread_.joinable()) thread_.join();
    registration_.release();
  }

 private:
  void signalStop() {
    {
      // The flag is set under the mutex so that the change cannot fall between the waiter's check
      // and its sleep, where the notification would be lost.
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }
  void beat() {
    std::unique_lock lock(mu_);
    // wait_for returns the predicate's value: false after a full interval, which logs a line, and
    // true once stopped, which ends the loop. With an interval of 20 seconds, a summary taking 50
    // seconds logs about twice.
    while (!cv_.wait_for(lock, interval_, [this] { return stopped_; })) {
      // Logging runs without the lock, so a slow reporter does not block signalStop().
      lock.unlock();
      reportLog(reporter_, ctx_, "info", kLogger, "compaction in progress");
      lock.lock();
    }
  }

  const Context& ctx_;
  const Reporter& reporter_;
  const milliseconds interval_;
  // Guards stopped_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
  CancelRegistration registration_;
};

}  // namespace

// The original error is handed on inside the new one, so its detail is not lost.
Error normalizeResearchError(const Error& err, const char* message) {
  if (err.findKinded() != nullptr) return err;
  return Error::kinded(ErrorKind::API, message, err);
}

ModelResearcher::ModelResearcher(std::shared_ptr<AgenticModel> model, std::string apiKey, int64_t contextWindowTokens,
                                 ResearchTimings timings)
    : model_(std::move(model)),
      apiKey_(std::move(apiKey)),
      contextWindowTokens_(contextWindowTokens),
      timings_(timings) {}

std::shared_ptr<ModelResearcher> newModelResearcher(std::shared_ptr<AgenticModel> model, std::string apiKey,
                                                    int64_t contextWindowTokens) {
  return std::make_shared<ModelResearcher>(std::move(model), std::move(apiKey), contextWindowTokens);
}

AgentLoopConfig ModelResearcher::loopConfig(const Reporter& reporter) const {
  const CompactionBudgets budgets = compactionBudgetsForWindow(contextWindowTokens_);
  // The reporter is captured by value because the callback is stored in the config and may run
  // after this call's reference has ended.
  CompactFunc compact = [this, reporter](const Context& ctx,
                                         const std::vector<Message>& messages) -> Result<std::vector<Message>> {
    return compactResearchMessages(ctx, messages, reporter);
  };
  AgentLoopConfig config =
      defaultResearchLoopConfig(researchToolInfos(), budgets.triggerTokens, std::move(compact), reporter);
  config.timeout = timings_.loopTimeout;
  config.idleTimeout = timings_.idleTimeout;
  config.toolTimeout = timings_.toolTimeout;
  config.heartbeatInterval = timings_.heartbeatInterval;
  config.idleDrain = timings_.idleDrain;
  return config;
}

Result<std::string> ModelResearcher::research(const Context& ctx, std::string_view query,
                                              const std::optional<std::string>& context, const Reporter& reporter) {
  const std::string question(trimSpace(query));
  if (question.empty()) return fail(Error::kinded(ErrorKind::Validation, "the 'query' parameter is required"));
  if (!model_) return fail(Error::kinded(ErrorKind::Configuration, "researcher model is required"));

  // The order matters: compaction later reads messages[0] as the system prompt and messages[1] as
  // the question.
  std::vector<Message> messages{systemMessage(buildResearchSystemPrompt(localDateToday())),
                                userMessage(buildResearchPrompt(question, context))};
  ToolDispatchFunc dispatch = [this](const Context& callCtx, const std::string& name, const std::string& arguments) {
    // Uses the context the loop passes for this call, not that of the whole run, so a limit the
    // loop puts on one tool call reaches the web request.
    return dispatchWebTool(callCtx, apiKey_, name, arguments);
  };
  auto result = runAgentLoop(ctx, *model_, std::move(messages), dispatch, loopConfig(reporter));
  if (!result) return fail(normalizeResearchError(result.error(), "web research generation failed"));
  std::string report = agenticMessageText(result->final);
  if (report.empty()) return fail(Error::kinded(ErrorKind::API, "web research returned an empty report"));
  return report;
}

Result<std::string> ModelResearcher::summarizeResearchFindings(const Context& ctx, std::string_view question,
                                                               std::string_view input, const Reporter& reporter) const {
  if (!model_) return fail(Error::kinded(ErrorKind::Configuration, "researcher model is required"));
  std::vector<Message> messages{systemMessage(std::string(kResearchCompactionSystemPrompt)),
                                userMessage(buildResearchCompactionPrompt(question, input))};
  ModelOptions options;
  options.openAIReasoning = OpenAIReasoningOverride{"medium", "auto"};

  // Declared before the heartbeat, which refers to it and is therefore destroyed first.
  Context limited = ctx.withTimeout(timings_.compactionLimit);
  CompactionHeartbeat heartbeat(limited, reporter, timings_.compactionHeartbeat);
  if (auto started = heartbeat.start(); !started) {
    limited.cancel();
    return fail(started.error());
  }
  auto summary = generateAgenticText(limited, *model_, messages, options);
  // Joins the thread before returning, so no progress line follows the finished summary.
  heartbeat.stop();
  limited.cancel();
  return summary;
}

// The cut is the index of the first message kept word for word. With 10 messages and a cut of 6,
// messages 2 to 5 are condensed and 6 to 9 kept, giving 2 + 4 = 6 messages. A cut must be at least
// 2, or the length passed to subspan would wrap around.
std::vector<Message> ModelResearcher::compactResearchMessages(const Context& ctx, const std::vector<Message>& messages,
                                                              const Reporter& reporter) const {
  const CompactionBudgets budgets = compactionBudgetsForWindow(contextWindowTokens_);
  const auto cut = splitForCompaction(messages, budgets.recentBytes);
  if (!cut) return messages;
  const auto [question, notes] = splitResearchQuestionAndNotes(messages[1]);
  const std::string findings = extractFindingsText(std::span<const Message>(messages).subspan(2, *cut - 2));
  if (findings.empty()) return messages;

  // Notes from an earlier compaction go in ahead of the new findings; without them, each new
  // summary would lose what the previous one had condensed.
  const std::string input = notes.empty() ? findings : notes + "\n\n---\n\n" + findings;
  bool capped = false;
  const std::string cappedInput = capCompactionInput(input, budgets.inputCapBytes, capped);
  if (capped) {
    reportLog(reporter, ctx, "warning", kLogger,
              "compaction input exceeded cap; middle-age findings elided before summarization");
  }

  auto summary = summarizeResearchFindings(ctx, question, cappedInput, reporter);
  if (summary && !trimSpace(*summary).empty()) {
    std::vector<Message> compacted{messages[0], researchQuestionWithNotes(question, *summary)};
    compacted.insert(compacted.end(), messages.begin() + static_cast<std::ptrdiff_t>(*cut), messages.end());
    // Equal size counts as no progress, because the loop would still hold a history just as large.
    if (estimateAgenticMessagesSize(compacted) < estimateAgenticMessagesSize(messages)) return compacted;
  }
  // A blank summary also ends up here and gets the "did not shrink" wording.
  const std::string why =
      summary ? "summary did not shrink the history" : "summarizer failed: " + summary.error().text();
  reportLog(reporter, ctx, "warning", kLogger,
            "compaction " + why + "; dropping the oldest turn to guarantee progress");
  return dropOldestResearchTurn(messages, *cut);
}

}  // namespace quenra::ai
