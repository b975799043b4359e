// The agent loop against a scripted model: answers, tool turns, the failures that go back to the
// model and those that end the loop, the timers, cancellation, the turn limit, compaction, and the
// progress and log lines a client receives.

#include "ai/agent_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/agent/scripted_model.h"
#include "ai/agent_text.h"
#include "ai/stream_receiver.h"

namespace quenra::ai::loop_tests {
namespace {

using namespace std::chrono_literals;
using testing::Event;
using testing::RecordingReporter;
using testing::ScriptedModel;
using testing::Step;
using testing::Turn;

// Generous bounds for calls that must end on a timer of a few dozen milliseconds.
constexpr auto kPromptly = 5s;

// The two messages that open nearly every run here. The counts asserted later build on them: a
// plain answer makes a history of three, and one tool turn makes four before the next request.
std::vector<Message> question() { return {systemMessage("be brief"), userMessage("what?")}; }

// The schema is the smallest object schema. The scripted model never reads it, so only the name
// matters to these tests.
ToolInfo tool(const std::string& name) { return ToolInfo{name, "a tool", Json{{"type", "object"}}}; }

// Loop settings for tests: the research preset's words with short timers.
AgentLoopConfig fastConfig(RecordingReporter& rec) {
  // The 0 is the compaction trigger and turns compaction off; a test that wants it sets
  // compactAtTokens and compact itself.
  AgentLoopConfig c = defaultResearchLoopConfig({tool("web_search"), tool("web_extract")}, 0, nullptr, rec.reporter());
  // These limits are far longer than a scripted run takes, so a timer fires only in a test that
  // shortens it. A test must therefore change the one limit it is about and leave the others long.
  c.timeout = 10s;
  c.idleTimeout = 5s;
  c.toolTimeout = 5s;
  // Zero keeps heartbeat lines out of the progress and log lists that tests compare as a whole.
  c.heartbeatInterval = 0ms;
  c.idleDrain = 100ms;
  return c;
}

// Records dispatched calls in the order they begin. Only add() takes the lock; tests read calls
// directly, which is sound only after runAgentLoop has returned.
struct DispatchLog {
  std::mutex mu;
  std::vector<std::string> calls;  // "name arguments"
  void add(const std::string& name, const std::string& args) {
    std::lock_guard lock(mu);
    calls.push_back(name + " " + args);
  }
};

// The returned function holds the log by reference, so the log must outlive the loop run. The
// result text carries the tool name, which lets a test tell which call produced which result
// block.
ToolDispatchFunc echoTools(DispatchLog& log) {
  return [&log](const Context&, const std::string& name, const std::string& args) -> Result<std::string> {
    log.add(name, args);
    return "result of " + name;
  };
}

// Block i must exist and must be a tool result: at() throws on a bad index, and the cast is
// dereferenced unchecked. The reference points into m, so callers either keep a copy of the
// message or finish with the result within one expression.
const FunctionToolResult& resultBlock(const Message& m, size_t i) { return *m.blocks.at(i).as<FunctionToolResult>(); }

// Returns the result of f together with the elapsed time, for unpacking with a structured binding.
// The steady clock keeps a change of the system time from upsetting the bounds.
template <class F>
auto timed(F f) {
  auto start = std::chrono::steady_clock::now();
  auto out = f();
  return std::make_pair(std::move(out), std::chrono::steady_clock::now() - start);
}

TEST(AgentLoop, PlainAnswerWithItsProgressAndLogLines) {
  RecordingReporter rec;
  // The answer comes in two pieces to show that they are joined, and that the second piece adds no
  // further progress or log line.
  ScriptedModel model({Turn{{Step::text("Hello "), Step::text("world.")}, {}}});
  DispatchLog log;
  auto out = runAgentLoop(Context::background(), model, question(), echoTools(log), fastConfig(rec));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(agenticMessageText(out->final), "Hello world.");
  ASSERT_EQ(out->messages.size(), 3u);
  EXPECT_EQ(out->messages[2].role, Role::Assistant);
  EXPECT_TRUE(log.calls.empty());
  ASSERT_EQ(model.requests().size(), 1u);
  // Both tools are offered to the model even though this turn calls neither.
  EXPECT_EQ(model.requests()[0].options.tools.size(), 2u);

  std::vector<std::tuple<double, double, std::string>> progress;
  for (const auto& e : rec.events()) {
    if (e.kind == "progress") progress.emplace_back(e.progress, e.total, e.message);
  }
  using P = std::tuple<double, double, std::string>;
  // The total stays 0 while the number of steps is unknown. Only the last line sets it, equal to
  // its own progress, so the fourth step reports 4 of 4.
  EXPECT_EQ(progress,
            (std::vector<P>{P{1, 0, "Starting Researching turn 1"}, P{2, 0, "Receiving model response (turn 1)"},
                            P{3, 0, "Synthesizing final answer"}, P{4, 4, "Complete"}}));
  // Progress and log lines are not one to one: the receiving step logs a debug line with other
  // words, and "Complete" logs nothing.
  EXPECT_EQ(rec.logLines(),
            (std::vector<std::string>{"info Starting Researching turn 1", "debug turn 1 emitted content",
                                      "info Synthesizing final answer"}));
  for (const auto& e : rec.events()) {
    if (e.kind == "log") {
      EXPECT_EQ(e.logger, "web_research");
    }
  }
  // The stream is closed exactly once after a normal end too, not just after a failure.
  EXPECT_EQ(model.closed(), 1);
}

TEST(AgentLoop, ToolTurnsRunInOrderAndFeedResultsBack) {
  RecordingReporter rec;
  // Three turns: text with one call, two calls without text, then text alone. The turn without
  // calls is what ends the loop.
  ScriptedModel model({
      Turn{{Step::text("Plan: search."), Step::call("c1", "web_search", "{\"query\":\"a\"}")}, {}},
      Turn{{Step::call("c2", "web_extract", "{\"urls\":[\"https://x\"]}", 1),
            Step::call("c3", "web_search", "{\"query\":\"b\"}", 2)},
           {}},
      Turn{{Step::text("Report.")}, {}},
  });
  DispatchLog log;
  auto out = runAgentLoop(Context::background(), model, question(), echoTools(log), fastConfig(rec));
  ASSERT_TRUE(out) << out.error().text();
  // Calls run in the order the model made them, across turns and within the second turn, with
  // their arguments passed on unchanged.
  EXPECT_EQ(log.calls,
            (std::vector<std::string>{"web_search {\"query\":\"a\"}", "web_extract {\"urls\":[\"https://x\"]}",
                                      "web_search {\"query\":\"b\"}"}));
  // system, question, A1, results 1, A2, results 2, A3
  ASSERT_EQ(out->messages.size(), 7u);
  // Both results of the second turn share a single user message, in call order, and each carries
  // the id of its call so the model can match them.
  const Message& second = out->messages[5];
  EXPECT_EQ(second.role, Role::User);
  ASSERT_EQ(second.blocks.size(), 2u);
  EXPECT_EQ(resultBlock(second, 0).callId, "c2");
  EXPECT_EQ(resultBlock(second, 0).name, "web_extract");
  EXPECT_EQ(resultBlock(second, 0).parts, (std::vector<ToolResultPart>{{"text", "result of web_extract"}}));
  EXPECT_EQ(resultBlock(second, 1).callId, "c3");
  // The third turn saw everything before it.
  auto requests = model.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first six messages are everything but the final answer, so the returned history is exactly
  // what the model was sent plus its last reply.
  EXPECT_EQ(requests[2].messages, std::vector<Message>(out->messages.begin(), out->messages.begin() + 6));

  // Turn 2 has no "Receiving model response" line because it streamed no text. Its two calls each
  // get their own pair of calling and completed lines, one pair after the other.
  EXPECT_EQ(rec.progressTexts(),
            (std::vector<std::string>{
                "Starting Researching turn 1", "Receiving model response (turn 1)",
                "Model requested tool calls (turn 1)", "Calling web_search", "web_search completed",
                "Starting Researching turn 2", "Model requested tool calls (turn 2)", "Calling web_extract",
                "web_extract completed", "Calling web_search", "web_search completed", "Starting Researching turn 3",
                "Receiving model response (turn 3)", "Synthesizing final answer", "Complete"}));
  // One counter runs through all turns and tool calls without a gap or a restart: the fifteen
  // lines above are numbered 1 to 15.
  double last = 0;
  for (const auto& e : rec.events()) {
    if (e.kind != "progress") continue;
    EXPECT_EQ(e.progress, last + 1) << e.message;
    last = e.progress;
  }
}

TEST(AgentLoop, OrdinaryToolErrorsGoBackToTheModel) {
  RecordingReporter rec;
  ScriptedModel model({Turn{{Step::call("c1", "web_search", "{}")}, {}}, Turn{{Step::text("done")}, {}}});
  ToolDispatchFunc failing = [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
    // Any kind but Timeout would serve here; a Timeout error from a tool ends the loop, as a later
    // test shows.
    return fail(Error::kinded(ErrorKind::API, "Rate limit exceeded: please try again later"));
  };
  auto out = runAgentLoop(Context::background(), model, question(), failing, fastConfig(rec));
  ASSERT_TRUE(out) << out.error().text();
  // The tool's failure becomes the text of an ordinary result block, prefixed with "Error: ", and
  // the loop asks for another turn. The message is copied because resultBlock returns a reference
  // into it.
  const Message results = model.requests().at(1).messages.back();
  EXPECT_EQ(resultBlock(results, 0).parts.at(0).text, "Error: API error: Rate limit exceeded: please try again later");
  auto logs = rec.logLines();
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "warning web_search failed: API error: Rate limit exceeded: please try again later"),
            logs.end());
  // A failed call gets the warning in place of its completed line, so a client is not told that it
  // succeeded.
  auto texts = rec.progressTexts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "web_search completed"), 0);
}

// Failures that end the loop, with their texts; each case's tool waits for its context.
TEST(AgentLoop, TimeoutsAndCancellationOfToolsEndTheLoop) {
  struct Case {
    const char* name;
    std::chrono::milliseconds loopTimeout, toolTimeout;
    bool cancelCaller;
    std::string expected;
  };
  // Each case lets just one cause act: the other limits are 10s, beyond the 5s of kPromptly, so
  // the time check also proves that the intended cause ended the run. The texts tell the tool's
  // own limit, the loop's deadline and the caller's cancel apart, though the tool merely sees its
  // context end each time.
  const std::vector<Case> cases = {
      {"per-call limit", 10s, 50ms, false, "Timeout: tool timeout after 50ms: context deadline exceeded"},
      {"overall deadline during the call", 150ms, 10s, false,
       "Timeout: Researching timed out after 150ms during web_search call: context deadline exceeded"},
      {"caller cancels during the call", 10s, 10s, true,
       "Timeout: Researching cancelled during web_search call: context canceled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReporter rec;
    // The second turn is there to be left unused. If the loop handed the failure back to the
    // model, the run would succeed with "never".
    ScriptedModel model({Turn{{Step::call("c1", "web_search", "{}")}, {}}, Turn{{Step::text("never")}, {}}});
    AgentLoopConfig config = fastConfig(rec);
    config.timeout = c.loopTimeout;
    config.toolTimeout = c.toolTimeout;
    Context caller = Context::background().withCancel();
    // Atomic because the canceller thread polls it while the tool sets it.
    std::atomic<bool> inTool{false};
    ToolDispatchFunc waits = [&](const Context& ctx, const std::string&, const std::string&) -> Result<std::string> {
      inTool = true;
      // Blocks until the context ends and then returns the context's own error. The loop has to
      // work out from its contexts which limit was hit, since the tool does not say.
      ctx.wait();
      return fail(*ctx.err());
    };
    std::thread canceller;
    if (c.cancelCaller) {
      // Waits until the tool is running, because an earlier cancel would end the loop outside the
      // call and give a different text.
      canceller = std::thread([&] {
        while (!inTool) std::this_thread::sleep_for(1ms);
        caller.cancel();
      });
    }
    auto [out, took] = timed([&] { return runAgentLoop(caller, model, question(), waits, config); });
    // Joined before the first ASSERT, which returns from the test on failure; destroying a thread
    // that is still joinable would terminate the whole program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.expected);
    // A cancel by the caller carries the Timeout kind as well, so code that must tell it from an
    // expired limit cannot rely on the kind.
    EXPECT_TRUE(out.error().hasKind(ErrorKind::Timeout));
    EXPECT_LT(took, kPromptly);
    EXPECT_EQ(model.requests().size(), 1u);  // no second turn
  }
}

// No timer of the loop fires here. The kind of the returned error alone decides that the loop
// stops, and the text passes through without the loop adding its own words.
TEST(AgentLoop, ATimeoutErrorFromTheToolItselfEndsTheLoop) {
  RecordingReporter rec;
  ScriptedModel model({Turn{{Step::call("c1", "web_search", "{}")}, {}}, Turn{{Step::text("never")}, {}}});
  ToolDispatchFunc slow = [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
    return fail(Error::kinded(ErrorKind::Timeout, "inner deadline"));
  };
  auto out = runAgentLoop(Context::background(), model, question(), slow, fastConfig(rec));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Timeout: inner deadline");
}

TEST(AgentLoop, ExemptToolRunsUnderTheCallersContext) {
  RecordingReporter rec;
  ScriptedModel model({Turn{{Step::call("c1", "web_research", "{}"), Step::call("c2", "web_search", "{}", 2)}, {}},
                       Turn{{Step::text("done")}, {}}});
  // The advisor preset is used because it lists web_research as exempt from the tool limit.
  AgentLoopConfig config = defaultAdvisorLoopConfig({tool("web_research"), tool("web_search")}, 5, rec.reporter());
  config.timeout = 10s;
  config.toolTimeout = 30ms;
  config.heartbeatInterval = 0ms;
  // Records the deadline each tool sees. The background context has none, so an empty entry means
  // that the loop added nothing to the caller's context.
  std::map<std::string, std::optional<Context::Clock::time_point>> deadlines;
  ToolDispatchFunc tools = [&](const Context& ctx, const std::string& name, const std::string&) -> Result<std::string> {
    deadlines[name] = ctx.deadline();
    // Waiting 150ms against a limit of 30ms would fail if the limit applied. A true result means
    // the context ended early, and its error is then returned.
    if (name == "web_research" && ctx.waitFor(150ms)) return fail(*ctx.err());  // longer than the tool limit
    return "ok";
  };
  auto out = runAgentLoop(Context::background(), model, question(), tools, config);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(deadlines.at("web_research"), std::nullopt);  // neither the tool limit nor the loop's deadline
  EXPECT_NE(deadlines.at("web_search"), std::nullopt);
  EXPECT_EQ(resultBlock(model.requests().at(1).messages.back(), 0).parts.at(0).text, "ok");
}

TEST(AgentLoop, AdvisorPresetWithoutToolsAllowsOneTurn) {
  RecordingReporter rec;
  AgentLoopConfig c = defaultAdvisorLoopConfig({}, 20, rec.reporter());
  // Without tools the requested 20 turns drop to 1, since nothing could call for a second turn.
  // With a tool the 20 is kept.
  EXPECT_EQ(c.maxToolTurns, 1);
  EXPECT_EQ(c.label, "Generating");
  EXPECT_EQ(c.logger, "advisor");
  EXPECT_EQ(c.toolTimeoutExempt, std::set<std::string>{"web_research"});
  EXPECT_EQ(defaultAdvisorLoopConfig({tool("web_research")}, 20, rec.reporter()).maxToolTurns, 20);
  AgentLoopConfig r = defaultResearchLoopConfig({}, 96000, nullptr, rec.reporter());
  // The research preset has a fixed limit of its own and, unlike the advisor preset, keeps it when
  // the tool list is empty.
  EXPECT_EQ(r.maxToolTurns, 100);
  EXPECT_EQ(r.timeout, 30min);
  EXPECT_EQ(r.idleTimeout, 5min);
  EXPECT_EQ(r.toolTimeout, 10min);
  EXPECT_EQ(r.heartbeatInterval, 20s);
  EXPECT_EQ(r.idleDrain, 2s);
  EXPECT_EQ(r.compactAtTokens, 96000);
}

TEST(AgentLoop, TurnLimit) {
  RecordingReporter rec;
  DispatchLog log;
  AgentLoopConfig config = fastConfig(rec);
  // The limit counts model turns, so 1 allows a direct answer but leaves no turn in which to use a
  // tool's result.
  config.maxToolTurns = 1;
  {
    ScriptedModel answers({Turn{{Step::text("at once")}, {}}});
    auto out = runAgentLoop(Context::background(), answers, question(), echoTools(log), config);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(agenticMessageText(out->final), "at once");
  }
  // The second turn must never be requested: the limit is reported after the tool has run and
  // before the model is asked again.
  ScriptedModel calls({Turn{{Step::call("c1", "web_search", "{}")}, {}}, Turn{{Step::text("never")}, {}}});
  auto out = runAgentLoop(Context::background(), calls, question(), echoTools(log), config);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "API error: exceeded the maximum of 1 tool turns");
  // The log is shared with the run above, which called no tool, so the single entry belongs to
  // this run.
  EXPECT_EQ(log.calls.size(), 1u);  // the last allowed turn's calls ran
}

TEST(AgentLoop, IdleModelEndsAfterTheDrainEvenIfTheReceiverNeverReturns) {
  // The count is compared with this starting value and not with zero, so receivers left by other
  // tests do not matter.
  const int before = StreamReceiver::alive();
  RecordingReporter rec;
  // This stall ignores the closing of the stream, so the loop has to give up on its receiver once
  // the drain is over.
  ScriptedModel model({Turn{{Step::text("thinking"), Step::stall(/*ignoreClose=*/true)}, {}}});
  AgentLoopConfig config = fastConfig(rec);
  config.idleTimeout = 100ms;
  config.idleDrain = 100ms;
  DispatchLog log;
  auto [out, took] =
      timed([&] { return runAgentLoop(Context::background(), model, question(), echoTools(log), config); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Timeout: Researching turn 1 idle timeout after 100ms: context deadline exceeded");
  // The lower bound is the sum of both waits, 100ms idle and 100ms drain. It shows that the loop
  // gave the receiver its full time to stop before leaving it behind.
  EXPECT_GE(took, 200ms);  // idle, then the drain
  EXPECT_LT(took, kPromptly);
  EXPECT_EQ(model.closed(), 1);
  // The receiving task stays behind until its recv() returns, then ends.
  EXPECT_EQ(StreamReceiver::alive(), before + 1);
  model.release();
  // Polls for up to 5s, 500 times 10ms, because the task ends on its own thread some time after
  // the release.
  for (int i = 0; i < 500 && StreamReceiver::alive() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(StreamReceiver::alive(), before);
}

TEST(AgentLoop, IdleModelThatHonoursCloseEndsWithoutTheDrain) {
  RecordingReporter rec;
  ScriptedModel model({Turn{{Step::stall()}, {}}});
  AgentLoopConfig config = fastConfig(rec);
  config.idleTimeout = 50ms;
  // The drain is longer than kPromptly on purpose: finishing within 5s proves that the loop
  // stopped waiting as soon as the closed stream let recv() return.
  config.idleDrain = 10s;
  DispatchLog log;
  auto [out, took] =
      timed([&] { return runAgentLoop(Context::background(), model, question(), echoTools(log), config); });
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text(), "Timeout: Researching turn 1 idle timeout after 50ms: context deadline exceeded");
  EXPECT_LT(took, kPromptly);
}

TEST(AgentLoop, CancellationMidTurn) {
  RecordingReporter rec;
  ScriptedModel model({Turn{{Step::text("partial"), Step::stall()}, {}}});
  Context caller = Context::background().withCancel();
  std::thread canceller([&] {
    // Cancelling only after the model has stalled places the cancel within the turn, after the
    // partial text. The wait is bounded, so a loop that never reaches the stall cannot hang the
    // test.
    model.waitStalled(kPromptly);
    caller.cancel();
  });
  DispatchLog log;
  auto out = runAgentLoop(caller, model, question(), echoTools(log), fastConfig(rec));
  canceller.join();
  ASSERT_FALSE(out);
  // The partial text is dropped, not returned as an answer, and the wording differs from a cancel
  // during a tool call.
  EXPECT_EQ(out.error().text(), "Timeout: Researching cancelled before completion: context canceled");
  EXPECT_EQ(model.closed(), 1);
}

TEST(AgentLoop, HeartbeatWhileATurnStreams) {
  RecordingReporter rec;
  // The silence of 200ms leaves room for about six beats of 30ms. The test asks for just one, so a
  // slow machine does not break it.
  ScriptedModel model({Turn{{Step::wait(200ms), Step::text("late answer")}, {}}});
  AgentLoopConfig config = fastConfig(rec);
  config.heartbeatInterval = 30ms;
  DispatchLog log;
  auto out = runAgentLoop(Context::background(), model, question(), echoTools(log), config);
  ASSERT_TRUE(out) << out.error().text();
  auto texts = rec.progressTexts();
  auto beats = std::count(texts.begin(), texts.end(), "Researching turn 1 in progress");
  EXPECT_GE(beats, 1);
  auto logs = rec.logLines();
  // Every beat writes one progress line and one debug line, so the two counts must agree whatever
  // their number.
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "debug turn 1 heartbeat"), beats);
  double last = 0;
  for (const auto& e : rec.events()) {
    if (e.kind != "progress") continue;
    EXPECT_GT(e.progress, last);
    last = e.progress;
  }
}

TEST(AgentLoop, StreamFailures) {
  struct Case {
    const char* name;
    Turn turn;
    std::string expected;
  };
  // The prefix tells where a turn broke: "stream request" before any stream exists, "stream recv"
  // while reading. Text received before a break does not count as an answer, and a stream that
  // ends cleanly without content is an error too.
  const std::vector<Case> cases = {
      {"start refused", Turn{{}, "HTTP 401 from provider"}, "stream request: HTTP 401 from provider"},
      {"receive fails", Turn{{Step::text("a"), Step::fails("connection reset")}, {}}, "stream recv: connection reset"},
      {"nothing at all", Turn{{}, {}}, "empty response from model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReporter rec;
    ScriptedModel model({c.turn});
    DispatchLog log;
    auto out = runAgentLoop(Context::background(), model, question(), echoTools(log), fastConfig(rec));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.expected);
  }
}

// A conversation whose answer reports many tokens, then a compaction of each kind.
TEST(AgentLoop, CompactionByTheTokenEstimate) {
  struct Case {
    const char* name;
    int64_t compactAt;
    std::function<Result<std::vector<Message>>(const std::vector<Message>&)> compact;
    bool replaced;
    std::string logLine;
  };
  const std::vector<Message> shorter = {systemMessage("s"), userMessage("q + notes")};
  // The estimate is the 5000 tokens the model reported plus a third of the tool result added
  // since: 2500 bytes of text and 10 of name give 2510 / 3 = 836, so 5836. That passes 1000 but
  // not 6000, and a trigger of 0 turns compaction off. The old list holds roughly 2.5 KB of text
  // and the shorter one about 10 bytes, hence 2 KB -> 0 KB.
  const std::vector<Case> cases = {
      {"shrinks", 1000, [&](const std::vector<Message>&) -> Result<std::vector<Message>> { return shorter; }, true,
       "info context compacted 2 KB -> 0 KB (was ~5836 tokens)"},
      {"no smaller", 1000, [](const std::vector<Message>& m) -> Result<std::vector<Message>> { return m; }, false,
       "debug context compaction made no progress (~5836 tokens); continuing uncompacted"},
      {"empty list", 1000, [](const std::vector<Message>&) -> Result<std::vector<Message>> { return {}; }, false,
       "debug context compaction made no progress (~5836 tokens); continuing uncompacted"},
      {"fails", 1000,
       [](const std::vector<Message>&) -> Result<std::vector<Message>> { return fail(Error::plain("model down")); },
       false, "warning context compaction failed, continuing uncompacted: model down"},
      {"below the trigger", 6000, nullptr, false, ""},
      {"disabled", 0, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingReporter rec;
    ScriptedModel model(
        {Turn{{Step::call("c1", "web_search", "{}"), Step::usage(5000)}, {}}, Turn{{Step::text("done")}, {}}});
    AgentLoopConfig config = fastConfig(rec);
    config.compactAtTokens = c.compactAt;
    int compactions = 0;
    // The wrapper is set in every case, so the counter also catches a compaction that should not
    // have started. A case without a function of its own gets the list back unchanged.
    config.compact = [&](const Context&, const std::vector<Message>& m) -> Result<std::vector<Message>> {
      ++compactions;
      return c.compact ? c.compact(m) : Result<std::vector<Message>>(m);
    };
    ToolDispatchFunc bulky = [](const Context&, const std::string&, const std::string&) -> Result<std::string> {
      return std::string(2500, 'x');
    };
    auto out = runAgentLoop(Context::background(), model, question(), bulky, config);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(compactions, c.compact ? 1 : 0);
    const auto second = model.requests().at(1).messages;
    // Only a smaller, non-empty list replaces the history. Otherwise the second request still
    // holds all four messages: system, question, call and result. A failed compaction costs a log
    // line but not the run.
    if (c.replaced) {
      EXPECT_EQ(second, shorter);
    } else {
      EXPECT_EQ(second.size(), 4u);
    }
    auto logs = rec.logLines();
    auto texts = rec.progressTexts();
    if (c.logLine.empty()) {
      EXPECT_EQ(std::count(texts.begin(), texts.end(), "Compacting context (~5836 tokens)"), 0);
    } else {
      EXPECT_EQ(std::count(texts.begin(), texts.end(), "Compacting context (~5836 tokens)"), 1);
      EXPECT_NE(std::find(logs.begin(), logs.end(), c.logLine), logs.end()) << c.logLine;
    }
  }
}

TEST(AgentText, TextSizesAndTokenEstimates) {
  Message answer{
      Role::Assistant,
      {assistantGenTextBlock("  Answer "), ContentBlock{FunctionToolCall{"id", "web_search", "{\"q\":1}", {}}, {}},
       ContentBlock{Reasoning{"why", "sig", {{"s1"}, {"s2"}}, {}}, {}},
       ContentBlock{OtherBlock::native("redacted_thinking", Json{{"data", "zzzz"}}), {}}},
      ResponseMeta{TokenUsage{0, 0, 1000}, {}}};
  // Only text blocks count, and the outer spaces are trimmed.
  EXPECT_EQ(agenticMessageText(answer), "Answer");
  EXPECT_EQ(agenticMessageText(nullptr), "");
  // A call counts its name and its arguments, 10 and 7 bytes; its id is left out.
  EXPECT_EQ(agenticBlockTextSize(answer.blocks[1]), 10 + 7);
  // Reasoning counts its text, its signature and both summary parts: 3 + 3 + 2 + 2.
  EXPECT_EQ(agenticBlockTextSize(answer.blocks[2]), 3 + 3 + 4);
  // A block kept in the provider's native form counts as nothing, whatever its data holds.
  EXPECT_EQ(agenticBlockTextSize(answer.blocks[3]), 0);
  // 1000 reported, then a tool result of 300 bytes (name and text): 1000 + 300 / 3.
  Message results{Role::User, {functionToolResultBlock("id", "web_search", std::string(290, 'r'))}, std::nullopt};
  std::vector<Message> list = {systemMessage(std::string(3000, 's')), answer, results};
  // The 3000 bytes of the system message add nothing, because the reported total already covers
  // all that came up to the answer. Only later messages are estimated.
  EXPECT_EQ(conversationTokens(list), 1100);
  // With no reported usage left in the list, the estimate falls back to the size of the whole
  // conversation at three bytes a token.
  list[1].responseMeta.reset();
  EXPECT_EQ(conversationTokens(list), estimateAgenticMessagesSize(list) / 3);
}

TEST(GenerateAgenticText, OneTurnWithoutTools) {
  // The four calls below share this model and each uses up the next turn, so their order must
  // match the script.
  ScriptedModel model({Turn{{Step::text(" notes "), Step::text("here ")}, {}}, Turn{{}, {}},
                       Turn{{Step::fails("boom")}, {}}, Turn{{Step::stall()}, {}}});
  ModelOptions options;
  options.openAIReasoning = OpenAIReasoningOverride{"medium", "auto"};
  auto text = generateAgenticText(Context::background(), model, question(), options);
  ASSERT_TRUE(text) << text.error().text();
  // The pieces are joined first and trimmed after, so the space between the words stays.
  EXPECT_EQ(*text, "notes here");
  EXPECT_TRUE(model.requests()[0].options.tools.empty());
  EXPECT_EQ(model.requests()[0].options.openAIReasoning->effort, "medium");

  EXPECT_EQ(generateAgenticText(Context::background(), model, question(), {}).error().text(),
            "empty response from model");
  EXPECT_EQ(generateAgenticText(Context::background(), model, question(), {}).error().text(), "stream recv: boom");
  auto [late, took] =
      timed([&] { return generateAgenticText(Context::background().withTimeout(50ms), model, question(), {}); });
  ASSERT_FALSE(late);
  // The caller's own deadline comes back as the bare context error, without the "Timeout:" prefix
  // and turn details that the agent loop adds.
  EXPECT_EQ(late.error().text(), "context deadline exceeded");
  EXPECT_LT(took, kPromptly);
}

}  // namespace
}  // namespace quenra::ai::loop_tests
