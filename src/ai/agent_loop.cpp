/*
 * Drives a conversation with a streaming model until a turn asks for no tools. runAgentLoop
 * derives the loop's context and hands it, with the caller's, to a LoopRun, whose run streams a
 * turn, merges its chunks into one message, runs the requested calls in order and appends their
 * results before the next turn. A StreamReceiver is polled with deadlines, so that silence,
 * heartbeats and cancellation are noticed between chunks. A failed tool goes back to the model as
 * text, but an error of kind Timeout ends the run. generateAgenticText is the single-turn route,
 * without timers or progress reports.
 */
#include "ai/agent_loop.h"

#include <utility>

#include "ai/agent_text.h"
#include "ai/concat.h"
#include "ai/stream_receiver.h"
#include "core/format.h"

namespace quenra::ai {

namespace {

using Clock = std::chrono::steady_clock;

std::string durationText(milliseconds d) { return formatDuration(d); }

// Cancels a derived context on every way out; the caller's own context is never cancelled.
class ContextRelease {
 public:
  // With owned false the destructor leaves the context alone; runAgentLoop passes that when no
  // timeout is set, because the loop then runs on the caller's own context.
  ContextRelease(Context ctx, bool owned) : ctx_(std::move(ctx)), owned_(owned) {}
  ~ContextRelease() {
    if (owned_) ctx_.cancel();
  }
  ContextRelease(const ContextRelease&) = delete;
  ContextRelease& operator=(const ContextRelease&) = delete;

 private:
  Context ctx_;
  bool owned_;
};

// Tells an expired deadline from a plain cancel; a context that has not ended gives false.
bool deadlinePassed(const Context& ctx) {
  auto err = ctx.err();
  return err && err->is(Sentinel::DeadlineExceeded);
}

// Falls back to a cancelled error when the context reports none, so there is a cause to wrap in
// either case.
Error contextError(const Context& ctx) { return ctx.err().value_or(Error::canceled()); }

bool holdsGeneratedText(const Message& chunk) {
  for (const auto& block : chunk.blocks) {
    if (const auto* gen = block.as<AssistantGenText>(); gen != nullptr && !gen->text.empty()) return true;
  }
  return false;
}

bool holdsToolCall(const Message& chunk) {
  for (const auto& block : chunk.blocks) {
    if (block.as<FunctionToolCall>() != nullptr) return true;
  }
  return false;
}

// An absent time means that timer is off. With both absent the result is absent too, and the wait
// has no time limit.
std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// One run of the loop: its contexts, its settings and its progress counter.
class LoopRun {
 public:
  // Keeps references, not copies, so all five arguments must outlive the run; runAgentLoop holds
  // them for the length of the call.
  LoopRun(const Context& caller, const Context& loop, AgenticModel& model, const ToolDispatchFunc& dispatch,
          const AgentLoopConfig& config)
      : caller_(caller), loop_(loop), model_(model), dispatch_(dispatch), config_(config) {}

  Result<AgentLoopResult> run(std::vector<Message> messages);

 private:
  Result<std::vector<Message>> collectStreamChunks(const Context& turnCtx, std::unique_ptr<ChunkStream> stream,
                                                   int64_t turn);
  Result<std::string> dispatchToolCall(const FunctionToolCall& call);
  Message runToolCalls(const std::vector<FunctionToolCall>& calls, std::optional<Error>& fatal);
  void maybeCompact(std::vector<Message>& messages);

  void progress(const std::string& text) {
    // Raised before every report, so the reported value keeps growing across turns.
    ++counter_;
    reportProgress(config_.reporter, loop_, static_cast<double>(counter_), 0, text);
  }
  void log(const char* level, const std::string& text) {
    reportLog(config_.reporter, loop_, level, config_.logger, text);
  }
  void progressAndLog(const std::string& text) {
    progress(text);
    log("info", text);
  }
  const char* label() const { return config_.label.c_str(); }

  // Used for tools that run without a limit; loop_ carries the overall timeout and serves the
  // turns, limited tools, compaction and reports.
  const Context& caller_;
  const Context& loop_;
  AgenticModel& model_;
  const ToolDispatchFunc& dispatch_;
  const AgentLoopConfig& config_;
  int64_t counter_ = 0;
};

Result<AgentLoopResult> LoopRun::run(std::vector<Message> messages) {
  ModelOptions options;
  if (!config_.tools.empty()) options.tools = config_.tools;
  const int64_t limit = config_.maxToolTurns;
  // The limit counts model turns. With a limit of 2, tool calls asked for in turn 2 are still run,
  // and the loop then ends with the error below.
  for (int64_t turn = 1; limit < 1 || turn <= limit; ++turn) {
    progressAndLog(strprintf("Starting %s turn %lld", label(), static_cast<long long>(turn)));

    // A context per turn lets an idle timeout cancel this stream while loop_ itself stays live.
    // The release covers the early returns.
    Context turnCtx = loop_.withCancel();
    ContextRelease releaseTurn(turnCtx, true);
    auto stream = model_.stream(turnCtx, messages, options);
    if (!stream) return fail(Error::wrapf("stream request", stream.error()));
    auto chunks = collectStreamChunks(turnCtx, std::move(*stream), turn);
    // Ends the turn's context before any tool runs; releaseTurn would do so only at the end of the
    // iteration.
    turnCtx.cancel();
    if (!chunks) return fail(chunks.error());
    if (chunks->empty()) {
      // A stream cut off by the loop's deadline can also end without chunks, so the deadline is
      // checked before the model is blamed for an empty answer.
      if (deadlinePassed(loop_)) {
        return fail(Error::kinded(ErrorKind::Timeout,
                                  strprintf("%s timed out after %s", label(), durationText(config_.timeout).c_str()),
                                  contextError(loop_)));
      }
      return fail(Error::plain("empty response from model"));
    }
    auto answer = concatMessageChunks(*chunks);
    if (!answer) return fail(Error::wrapf("concat stream chunks", answer.error()));
    // The answer goes in before its tool results, so that each result follows the call it belongs
    // to.
    messages.push_back(std::move(*answer));

    auto calls = agenticFunctionToolCalls(messages.back());
    if (calls.empty()) {
      progressAndLog("Synthesizing final answer");
      ++counter_;
      // The last report passes the counter as the total as well: after 7 reports it says 8 of 8.
      reportProgress(config_.reporter, loop_, static_cast<double>(counter_), static_cast<double>(counter_), "Complete");
      // Copied, because the list that owns this message is moved into the result too.
      Message final = messages.back();
      return AgentLoopResult{std::move(final), std::move(messages)};
    }
    std::optional<Error> fatal;
    Message results = runToolCalls(calls, fatal);
    if (fatal) return fail(*fatal);
    messages.push_back(std::move(results));
    // Compaction waits until the results are in, so it never sees a call whose result is still to
    // come.
    maybeCompact(messages);
  }
  return fail(Error::kinded(ErrorKind::API,
                            strprintf("exceeded the maximum of %lld tool turns", static_cast<long long>(limit))));
}

// Runs the calls one by one and adds one result block for each, in the same order. On a timeout it
// sets fatal and returns early; run then drops the partial message.
Message LoopRun::runToolCalls(const std::vector<FunctionToolCall>& calls, std::optional<Error>& fatal) {
  Message results{Role::User, {}, std::nullopt};
  for (const auto& call : calls) {
    progressAndLog(strprintf("Calling %s", call.name.c_str()));
    auto output = dispatchToolCall(call);
    std::string text;
    if (!output) {
      log("warning", strprintf("%s failed: %s", call.name.c_str(), output.error().text().c_str()));
      // Covers the limits set by dispatchToolCall and also a Timeout error that the dispatcher
      // returns by itself.
      if (output.error().hasKind(ErrorKind::Timeout)) {
        fatal = output.error();
        return results;
      }
      // The model sees the failure as the tool's output and can try something else in the next
      // turn.
      text = "Error: " + output.error().text();
    } else {
      progressAndLog(strprintf("%s completed", call.name.c_str()));
      text = std::move(*output);
    }
    results.blocks.push_back(functionToolResultBlock(call.callId, call.name, std::move(text)));
  }
  return results;
}

Result<std::string> LoopRun::dispatchToolCall(const FunctionToolCall& call) {
  const bool limited = config_.toolTimeout.count() > 0 && config_.toolTimeoutExempt.count(call.name) == 0;
  // Runs under the caller's context, so neither the tool limit nor the loop's timeout interrupts
  // it.
  if (!limited) return dispatch_(caller_, call.name, call.arguments);

  // Derived from the loop's context, so the nearer limit wins: with 3 minutes left in the loop, a
  // 10 minute tool limit ends after 3 and is reported as the loop's timeout.
  Context toolCtx = loop_.withTimeout(config_.toolTimeout);
  ContextRelease releaseTool(toolCtx, true);
  auto output = dispatch_(toolCtx, call.name, call.arguments);
  // A result that arrived is kept even if the time ran out meanwhile, and an error under a live
  // context is the tool's own and is passed on unchanged.
  if (output || !toolCtx.done()) return output;
  // The limit's context has ended: say which limit cut the call short.
  const Error& cause = output.error();
  // Checked first, because the end of the loop also ends the tool's context and would otherwise be
  // reported as a tool timeout.
  if (loop_.done()) {
    if (config_.timeout.count() > 0 && deadlinePassed(loop_)) {
      return fail(Error::kinded(ErrorKind::Timeout,
                                strprintf("%s timed out after %s during %s call", label(),
                                          durationText(config_.timeout).c_str(), call.name.c_str()),
                                cause));
    }
    return fail(
        Error::kinded(ErrorKind::Timeout, strprintf("%s cancelled during %s call", label(), call.name.c_str()), cause));
  }
  return fail(Error::kinded(ErrorKind::Timeout,
                            strprintf("tool timeout after %s", durationText(config_.toolTimeout).c_str()), cause));
}

// Reads one turn until its end marker, an error, a cancel or too long a silence. Once recorded is
// set by the idle timer, later chunks are dropped and that error is the result, however the stream
// then ends.
Result<std::vector<Message>> LoopRun::collectStreamChunks(const Context& turnCtx, std::unique_ptr<ChunkStream> stream,
                                                          int64_t turn) {
  auto receiver = StreamReceiver::start(std::move(stream));
  if (!receiver) return fail(receiver.error());
  (*receiver)->watch(turnCtx);
  const long long turnNumber = static_cast<long long>(turn);
  auto cancelledBeforeCompletion = [&] {
    // A plain cancel gets the Timeout kind too; the wrapped cause tells the two apart.
    return Error::kinded(ErrorKind::Timeout, strprintf("%s cancelled before completion", label()),
                         contextError(turnCtx));
  };

  const auto idle = config_.idleTimeout;
  const auto beat = config_.heartbeatInterval;
  const auto start = Clock::now();
  std::optional<Clock::time_point> idleAt, beatAt, drainAt;
  if (idle.count() > 0) idleAt = start + idle;
  if (beat.count() > 0) beatAt = start + beat;
  std::optional<Error> recorded;
  std::vector<Message> chunks;
  bool sawText = false, sawCall = false;

  for (;;) {
    // While draining, only the drain time counts. Heartbeats are no longer advanced then, so a
    // beat already due would make the wait return at once, over and over.
    auto until = recorded ? drainAt : earliest(earliest(idleAt, beatAt), drainAt);
    auto next = (*receiver)->wait(until);
    if (next.item) {
      StreamItem& item = *next.item;
      if (!item) {
        if (recorded) return fail(*recorded);
        // Cancelling a turn can surface as a receive error, so the context's end is named as the
        // reason first.
        if (turnCtx.done()) return fail(cancelledBeforeCompletion());
        return fail(Error::wrapf("stream recv", item.error()));
      }
      // An item without a message marks the regular end of the stream.
      if (!*item) {
        if (recorded) return fail(*recorded);
        return chunks;
      }
      if (recorded) continue;
      Message& chunk = **item;
      // Any chunk counts as a sign of life, with or without text. With a 5 minute limit, a chunk
      // at 4:50 moves the deadline to 9:50.
      if (idleAt) idleAt = Clock::now() + idle;
      // The flag keeps this to one report per turn, at the first chunk with text that is not
      // empty.
      if (!sawText && holdsGeneratedText(chunk)) {
        sawText = true;
        progress(strprintf("Receiving model response (turn %lld)", turnNumber));
        log("debug", strprintf("turn %lld emitted content", turnNumber));
      }
      if (!sawCall && holdsToolCall(chunk)) {
        sawCall = true;
        progress(strprintf("Model requested tool calls (turn %lld)", turnNumber));
        log("debug", strprintf("turn %lld emitted tool calls", turnNumber));
      }
      chunks.push_back(std::move(chunk));
      continue;
    }
    if (next.closed) {
      if (recorded) return fail(*recorded);
      return chunks;
    }
    if (next.contextEnded && !recorded) return fail(cancelledBeforeCompletion());

    const auto now = Clock::now();
    // drainAt is set only together with recorded, so the error is there to return.
    if (drainAt && now >= *drainAt) return fail(*recorded);
    if (recorded) continue;
    // Tested before the heartbeat: when both are due, the turn is given up without another
    // progress report.
    if (idleAt && now >= *idleAt) {
      recorded = Error::kinded(
          ErrorKind::Timeout,
          strprintf("%s turn %lld idle timeout after %s", label(), turnNumber, durationText(idle).c_str()),
          Error::deadlineExceeded());
      // From here on only the receiving task's end or the drain timer matter.
      (*receiver)->stopWatching();
      turnCtx.cancel();
      // Bounds the wait for a stream that ignores the cancel: with the default drain of 2 seconds,
      // an idle timeout at 300 seconds returns by about 302.
      drainAt = now + config_.idleDrain;
      continue;
    }
    // Missed beats are skipped, not made up: with a beat of 20 seconds due at 20 and the clock at
    // 65, one report is sent and the next is due at 80.
    if (beatAt && now >= *beatAt) {
      progress(strprintf("%s turn %lld in progress", label(), turnNumber));
      log("debug", strprintf("turn %lld heartbeat", turnNumber));
      while (*beatAt <= now) *beatAt += beat;
    }
  }
}

// Best effort: if compaction fails or does not help, the messages stay as they are and the loop
// goes on.
void LoopRun::maybeCompact(std::vector<Message>& messages) {
  if (config_.compactAtTokens <= 0 || !config_.compact) return;
  const int64_t tokens = conversationTokens(messages);
  // A conversation exactly at the budget is not compacted yet.
  if (tokens <= config_.compactAtTokens) return;
  const long long estimate = static_cast<long long>(tokens);
  // Both sides are measured in bytes by the same function, since the token figure may be a
  // provider's total that says nothing about the shortened list.
  const int64_t before = estimateAgenticMessagesSize(messages);
  progressAndLog(strprintf("Compacting context (~%lld tokens)", estimate));
  auto compacted = config_.compact(loop_, messages);
  if (!compacted) {
    log("warning", "context compaction failed, continuing uncompacted: " + compacted.error().text());
    return;
  }
  const int64_t after = estimateAgenticMessagesSize(*compacted);
  // An empty list, or one that is not strictly smaller, is refused, so compaction can neither wipe
  // nor grow the conversation.
  if (!compacted->empty() && after < before) {
    messages = std::move(*compacted);
    log("info", strprintf("context compacted %lld KB -> %lld KB (was ~%lld tokens)",
                          static_cast<long long>(before / 1024), static_cast<long long>(after / 1024), estimate));
    return;
  }
  log("debug", strprintf("context compaction made no progress (~%lld tokens); continuing uncompacted", estimate));
}

}  // namespace

AgentLoopConfig defaultResearchLoopConfig(std::vector<ToolInfo> tools, int64_t compactAtTokens, CompactFunc compact,
                                          Reporter reporter) {
  AgentLoopConfig c;
  c.tools = std::move(tools);
  c.label = "Researching";
  c.logger = "web_research";
  // Unlike the advisor's, this turn limit is fixed, and no tool is exempt from the per-tool limit.
  c.maxToolTurns = 100;
  c.timeout = kAgentLoopTimeout;
  c.idleTimeout = kAgentIdleTimeout;
  c.toolTimeout = kAgentToolTimeout;
  c.heartbeatInterval = kAgentHeartbeatInterval;
  c.compactAtTokens = compactAtTokens;
  c.compact = std::move(compact);
  c.reporter = std::move(reporter);
  return c;
}

AgentLoopConfig defaultAdvisorLoopConfig(std::vector<ToolInfo> tools, int64_t maxToolTurns, Reporter reporter) {
  AgentLoopConfig c;
  // Must come before the next line, which moves tools away and leaves nothing reliable to test.
  c.maxToolTurns = tools.empty() ? 1 : maxToolTurns;
  c.tools = std::move(tools);
  c.label = "Generating";
  c.logger = "advisor";
  c.timeout = kAgentLoopTimeout;
  c.idleTimeout = kAgentIdleTimeout;
  c.toolTimeout = kAgentToolTimeout;
  c.heartbeatInterval = kAgentHeartbeatInterval;
  // Compared with the call's name as the model gives it, so it must match the tool's name exactly.
  c.toolTimeoutExempt = {"web_research"};
  c.reporter = std::move(reporter);
  return c;
}

Result<AgentLoopResult> runAgentLoop(const Context& ctx, AgenticModel& model, std::vector<Message> messages,
                                     const ToolDispatchFunc& dispatch, const AgentLoopConfig& config) {
  const bool limited = config.timeout.count() > 0;
  // Without a timeout this is the caller's context itself, which is why releaseLoop must not
  // cancel it.
  Context loop = limited ? ctx.withTimeout(config.timeout) : ctx;
  ContextRelease releaseLoop(loop, limited);
  LoopRun run(ctx, loop, model, dispatch, config);
  return run.run(std::move(messages));
}

Result<std::string> generateAgenticText(const Context& ctx, AgenticModel& model, const std::vector<Message>& messages,
                                        const ModelOptions& options) {
  auto stream = model.stream(ctx, messages, options);
  if (!stream) return fail(Error::wrapf("stream request", stream.error()));
  auto receiver = StreamReceiver::start(std::move(*stream));
  if (!receiver) return fail(receiver.error());
  (*receiver)->watch(ctx);
  std::vector<Message> chunks;
  for (;;) {
    // No time limit: only an item, the stream's closing or the end of ctx wakes this wait, so a
    // silent model is bounded by the caller's context alone.
    auto next = (*receiver)->wait(std::nullopt);
    if (next.item) {
      StreamItem& item = *next.item;
      if (!item) {
        // A stream ended by the context fails too; the context's end is the reason.
        if (ctx.done()) return fail(contextError(ctx));
        return fail(Error::wrapf("stream recv", item.error()));
      }
      if (!*item) break;
      chunks.push_back(std::move(**item));
      continue;
    }
    if (next.closed) break;
    if (next.contextEnded) return fail(contextError(ctx));
  }
  // Only a turn without chunks is an error; an answer that carries no text comes back as an empty
  // string.
  if (chunks.empty()) return fail(Error::plain("empty response from model"));
  auto merged = concatMessageChunks(chunks);
  if (!merged) return fail(Error::wrapf("concat stream chunks", merged.error()));
  return agenticMessageText(*merged);
}

}  // namespace quenra::ai
