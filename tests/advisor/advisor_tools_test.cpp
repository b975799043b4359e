// The four advisor tools on a scripted model and a real session store: a session's whole life,
// the turn limit, the reasons of an end, listings, the tool policy of a consultation, failures that
// must leave the stored session as it was, and progress that only goes up.

#include <gtest/gtest.h>

#include <thread>

#include "advisor/advisor.h"
#include "advisor/advisor_continue.h"
#include "advisor/advisor_end.h"
#include "advisor/advisor_history.h"
#include "advisor/advisor_list_sessions.h"
#include "advisor/advisor_start.h"
#include "advisor/sqlite_session_store.h"
#include "ai/agent/scripted_model.h"
#include "ai/agent_text.h"
#include "ai/researcher.h"
#include "core/reply_budget.h"
#include "fakes/fake_services.h"
#include "store_fixture.h"
#include "text_shapes.h"

namespace quenra::advisor {
namespace tool_tests {

using namespace std::chrono_literals;
using ai::testing::RecordingReporter;
using ai::testing::ScriptedModel;
using ai::testing::Step;
using ai::testing::Turn;
using testing::RawDB;
using testing::TempDir;

// A small reply budget, read once by the first reply that measures itself.
const bool kSmallReplyBudget = [] {
  ::setenv("QUENRA_MAX_REPLY_BYTES", "65536", 1);
  // The lambda runs while the namespace constants are initialized, before main starts the tests,
  // so the variable is in place before a reply can read it. Setting it inside a test could come
  // too late, since the value is read once.
  return true;
}();

// The limits are ordered: the idle limit of 5 s ends before the tool limit of 10 s and the loop
// limit of 20 s. The test of the idle timeout lowers that limit in its own copy.
AdvisorTimings fastTimings() {
  AdvisorTimings t;
  t.loopTimeout = 20s;
  t.idleTimeout = 5s;
  t.toolTimeout = 10s;
  t.heartbeatInterval = 0ms;
  t.idleDrain = 100ms;
  return t;
}

// The size of the reply line that carries this output, as the server writes it.
size_t replyLineSize(const Json& output) {
  // The output travels twice: as a JSON string inside content, where its quotes are escaped, and
  // as structuredContent. An output written as {"a":1} takes 7 bytes as an object and 11 as text,
  // so an output must stay below half the budget to fit.
  const Json reply = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"result",
       {{"content", Json::array({{{"type", "text"}, {"text", dumpJson(output)}}})}, {"structuredContent", output}}}};
  return dumpJson(reply).size();
}

Turn says(std::string text) { return Turn{{Step::text(std::move(text))}, {}}; }

// A research agent that reports progress of its own and answers with a fixed report or error.
class FakeResearcher : public ai::Researcher {
 public:
  Result<std::string> research(const Context& ctx, std::string_view query, const std::optional<std::string>& context,
                               const Reporter& reporter) override {
    // A missing context is recorded as "-", which keeps it apart from an empty one.
    queries.push_back(std::string(query) + "|" + context.value_or("-"));
    reportProgress(reporter, ctx, 1, 0, "Starting Researching turn 1");
    reportProgress(reporter, ctx, 2, 0, "Synthesizing final answer");
    // This run claims to be complete by its own count. The advisor must pass the step on without
    // letting the client take the whole call as done.
    reportProgress(reporter, ctx, 3, 3, "Complete");
    // Progress has gone out by now, so a failing run reports its steps first as well.
    if (!error.empty()) return fail(Error::plain(error));
    return std::string("# Report");
  }
  std::vector<std::string> queries;
  // Empty means success. A test can set it between two calls to make the next research run fail.
  std::string error;
};

// Joins a scripted model, a real SQLite store in a temporary directory and a recorder for
// progress. Model answers are queued before the call that uses them, and requests() then shows
// what the model was asked. Members are destroyed in reverse order, so the fixture lets go of the
// store before the directory that holds its file.
class AdvisorTools : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = newSQLiteSessionStore(dir_.path("advisor_sessions.db"), std::chrono::minutes(30));
    ASSERT_TRUE(opened) << opened.error().text();
    store_ = *opened;
  }
  void TearDown() override { (void)store_->shutdown(); }

  // Replaces the advisor but keeps the model, so queued answers and recorded requests carry over.
  // An advisor given neither a key nor a researcher has no tools.
  void useAdvisor(std::string apiKey = "", std::shared_ptr<ai::Researcher> researcher = nullptr,
                  int64_t maxToolTurns = 20) {
    advisor_ =
        std::make_shared<ModelAdvisor>(model_, std::move(apiKey), std::move(researcher), maxToolTurns, fastTimings());
  }

  ToolOutcome<AdvisorStartOutput> start(AdvisorStartInput in = {"Fix the flaky test", "It fails 1 in 10 runs",
                                                                "Retry or fix the race?", std::nullopt}) {
    // next() has no such fallback: it needs an earlier start() or useAdvisor().
    if (!advisor_) useAdvisor();
    return advisorStart(ctx_, *advisor_, *store_, maxTurns_, in, rec_.reporter());
  }
  ToolOutcome<AdvisorContinueOutput> next(const std::string& id, const std::string& message) {
    return advisorContinue(ctx_, *advisor_, *store_, maxTurns_, AdvisorContinueInput{id, message}, rec_.reporter());
  }
  std::string started() {
    // The answer is queued first because start() uses it up within the call. A successful use adds
    // one request to the model's record, which the request counts in the tests include.
    model_->add(says("Fix the race."));
    auto out = start();
    // An ASSERT would need a void function, so a failure is noted here and the caller gets an
    // empty id.
    EXPECT_TRUE(out.output) << (out.error ? out.error->text() : "");
    return out.output ? out.output->sessionId : "";
  }
  std::string systemPromptOf(size_t request) {
    // Message 0 of a request is the system prompt. Requests count from 0 over the whole test:
    // starts, continues and tool rounds together.
    return ai::agenticMessageText(model_->requests().at(request).messages.at(0));
  }
  // Reads the file through a connection of its own, so it sees what was really written and not
  // what the store object may hold.
  std::string column(const std::string& sql) { return RawDB(dir_.path("advisor_sessions.db")).one(sql); }
  std::string storedHistory(const std::string& id) {
    return column("SELECT messages FROM advisor_sessions WHERE id='" + id + "'");
  }

  TempDir dir_;
  std::shared_ptr<SQLiteSessionStore> store_;
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  std::shared_ptr<ModelAdvisor> advisor_;
  // Handed to the start and continue calls, not kept by the advisor, so a test can change it
  // before its first start.
  int64_t maxTurns_ = 10;
  RecordingReporter rec_;
  Context ctx_ = Context::background();
};

// With a limit of 2, turn 1 still announces one more turn, turn 2 is told to be the last and a
// third is refused. Along the way the test compares what the model is sent with what is stored.
TEST_F(AdvisorTools, StartThenContinueUpToTheTurnLimit) {
  maxTurns_ = 2;
  model_->add(says("Plan: fix the race."));
  auto first = start(AdvisorStartInput{"task <1>", "situation", "question", std::vector<std::string>{"log"}});
  // The text after << is evaluated only on failure, when an error is expected in place of the
  // missing output.
  ASSERT_TRUE(first.output) << first.error->text();
  EXPECT_FALSE(first.error);
  const std::string id = first.output->sessionId;
  EXPECT_EQ(first.output->message, "Advisor session started: " + id);
  EXPECT_EQ(first.output->advice, "Plan: fix the race.");
  EXPECT_EQ(first.output->turn, 1);
  EXPECT_NE(systemPromptOf(0).find("This is turn 1 of this consultation. You may ask a follow-up if needed; 1 turn "
                                   "remains."),
            std::string::npos);
  auto asked = model_->requests().at(0).messages;
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(ai::agenticMessageText(asked[1]),
            "<task>task &lt;1&gt;</task>\n\n<situation>situation</situation>\n\n<question>question</question>\n\n"
            "<evidence>\n  <item index=\"1\">log</item>\n</evidence>");
  // The stored task is the raw text, while the prompt above carries it escaped.
  EXPECT_EQ(column("SELECT task || '|' || turn || '|' || state FROM advisor_sessions WHERE id='" + id + "'"),
            "task <1>|1|active");

  model_->add(says("Good; now run it 100 times."));
  auto second = next(id, "Fixed it & the test passes");
  ASSERT_TRUE(second.output) << second.error->text();
  EXPECT_EQ(second.output->message, "Turn 2 complete");
  EXPECT_EQ(second.output->sessionId, id);
  EXPECT_EQ(second.output->advice, "Good; now run it 100 times.");
  EXPECT_EQ(second.output->turn, 2);
  EXPECT_NE(systemPromptOf(1).find("This is turn 2 of this consultation. This is the final turn — give your best "
                                   "advice without further questions."),
            std::string::npos);
  // The second turn sees the whole first exchange, then the new message; no old system prompt.
  asked = model_->requests().at(1).messages;
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0].role, ai::Role::System);
  EXPECT_EQ(ai::agenticMessageText(asked[2]), "Plan: fix the race.");
  EXPECT_EQ(ai::agenticMessageText(asked[3]), "<message>Fixed it &amp; the test passes</message>");
  auto stored = decodeAdvisorHistory(storedHistory(id));
  ASSERT_TRUE(stored);
  // Two user messages and two answers; the system prompts of both turns are left out.
  ASSERT_EQ(stored->size(), 4u);
  EXPECT_EQ(ai::agenticMessageText(stored->back()), "Good; now run it 100 times.");
  EXPECT_EQ(storedHistory(id).find("senior technical advisor"), std::string::npos);

  auto third = next(id, "And now?");
  ASSERT_TRUE(third.error);
  EXPECT_EQ(third.error->text(), "Validation error: session '" + id + "' has reached the turn limit (2)");
  // The refusal comes before the model is asked, and it leaves the stored turn at 2.
  EXPECT_EQ(model_->requests().size(), 2u);
  EXPECT_EQ(column("SELECT turn FROM advisor_sessions WHERE id='" + id + "'"), "2");
}

TEST_F(AdvisorTools, WithoutATurnLimitContinuesNeverStop) {
  // Zero switches the limit off, and running to turn 12 goes past the fixture's default of 10.
  maxTurns_ = 0;
  const std::string id = started();
  EXPECT_NE(systemPromptOf(0).find("This is turn 1 of this consultation. No turn limit.\n"), std::string::npos);
  for (int turn = 2; turn <= 12; ++turn) {
    model_->add(says("advice " + std::to_string(turn)));
    auto out = next(id, "more");
    ASSERT_TRUE(out.output) << out.error->text();
    EXPECT_EQ(out.output->turn, turn);
  }
  // Turn 1 was request 0, so turn 12 is request 11.
  EXPECT_NE(systemPromptOf(11).find("This is turn 12 of this consultation. No turn limit.\n"), std::string::npos);
}

// Covers failures at different points: before the stream opens, after half an answer, on silence,
// and while the stored history is read. A failed call must not move the session on, so that the
// caller can repeat the same turn.
TEST_F(AdvisorTools, FailedConsultationsStoreNothing) {
  // A start whose model fails leaves no session.
  model_->add(Turn{{}, "provider refused"});
  // An error given to the turn itself fails the request, hence "stream request". A failing step,
  // as used further down, breaks a stream that is already open and gives "stream recv".
  auto failed = start();
  ASSERT_TRUE(failed.error);
  EXPECT_FALSE(failed.output);
  EXPECT_EQ(failed.error->text(), "API error: advisor generation failed: stream request: provider refused");
  EXPECT_EQ(column("SELECT count(*) FROM advisor_sessions"), "0");

  // A continue whose model fails leaves the history and turn as they were.
  const std::string id = started();
  const std::string before = storedHistory(id);
  // The text that arrives before the break must not be stored as an answer.
  model_->add(Turn{{Step::text("half an ans"), Step::fails("connection reset")}, {}});
  auto broken = next(id, "evidence");
  ASSERT_TRUE(broken.error);
  EXPECT_EQ(broken.error->text(), "API error: advisor generation failed: stream recv: connection reset");
  // Comparing the whole stored text also catches a user message saved without its answer.
  EXPECT_EQ(storedHistory(id), before);
  EXPECT_EQ(column("SELECT turn FROM advisor_sessions WHERE id='" + id + "'"), "1");

  // A kinded failure keeps its kind: an answer that never comes is a timeout.
  AdvisorTimings t = fastTimings();
  // Short, so the test does not wait long while the stalled step keeps the stream silent.
  t.idleTimeout = 50ms;
  advisor_ = std::make_shared<ModelAdvisor>(model_, "", nullptr, 20, t);
  model_->add(Turn{{Step::text("thinking"), Step::stall()}, {}});
  auto idle = next(id, "evidence");
  ASSERT_TRUE(idle.error);
  EXPECT_TRUE(idle.error->hasKind(ErrorKind::Timeout)) << idle.error->text();
  // Finding the text at position 0 tests the beginning and leaves the rest open. "Turn 1" counts
  // the rounds inside this call; the session itself is trying its second turn.
  EXPECT_EQ(idle.error->text().rfind("Timeout: Generating turn 1 idle timeout after 50ms", 0), 0u)
      << idle.error->text();
  EXPECT_EQ(storedHistory(id), before);

  // A stored history that cannot be read is an error before any model call.
  RawDB(dir_.path("advisor_sessions.db")).exec("UPDATE advisor_sessions SET messages='[{' WHERE id='" + id + "'");
  // Taken just before the call, so an equal count afterwards shows that the history is decoded
  // before the model is asked.
  const size_t asked = model_->requests().size();
  auto corrupt = next(id, "evidence");
  ASSERT_TRUE(corrupt.error);
  EXPECT_TRUE(corrupt.error->text().starts_with("deserialize history: ")) << corrupt.error->text();
  EXPECT_EQ(model_->requests().size(), asked);
}

TEST_F(AdvisorTools, BadInputFailsBeforeAnyModelCall) {
  useAdvisor();
  const std::string id = started();
  const std::string spill = "; trim or spill large context to a file the executor reads back for the advisor";
  struct Case {
    const char* name;
    AdvisorContinueInput in;
    std::string error;
  } cases[] = {
      {"blank id", {" ", "m"}, "Validation error: the 'session_id' parameter is required"},
      {"blank message", {id, "\n"}, "Validation error: the 'message' parameter is required"},
      {"message over",
       {id, std::string(262145, 'm')},
       "Validation error: message exceeds 262144 bytes (got 262145)" + spill},
      {"unknown id", {"adv_missing", "m"}, "Not found: session 'adv_missing' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = advisorContinue(ctx_, *advisor_, *store_, maxTurns_, c.in, rec_.reporter());
    ASSERT_TRUE(out.error);
    EXPECT_FALSE(out.output);
    EXPECT_EQ(out.error->text(), c.error);
  }
  auto over = start(AdvisorStartInput{std::string(9000, 't'), "s", "q", std::nullopt});
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->text(), "Validation error: task exceeds 8192 bytes (got 9000)" + spill);
  // Still the single request made by started(): neither the bad continues nor the oversized start
  // reached the model.
  EXPECT_EQ(model_->requests().size(), 1u);

  // The message cap itself passes.
  model_->add(says("ok"));
  // The cap applies to the message as given. The tags put around it for the model add 19 bytes,
  // and these do not count.
  auto atCap = next(id, std::string(262144, 'm'));
  EXPECT_TRUE(atCap.output) << atCap.error->text();
}

TEST_F(AdvisorTools, EndWithEachReason) {
  useAdvisor();
  // An absent reason is stored as an empty string, so in the database it looks the same as an
  // empty one.
  struct Case {
    std::optional<std::string> reason;
    std::string stored;
  } cases[] = {{std::nullopt, ""},
               {"resolved", "resolved"},
               {"abandoned", "abandoned"},
               {"switched_approach", "switched_approach"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    // A new session for each reason, since a closed one keeps its first reason.
    const std::string id = started();
    auto out = advisorEnd(ctx_, *store_, AdvisorEndInput{id, c.reason});
    ASSERT_TRUE(out.output) << out.error->text();
    EXPECT_EQ(out.output->message, "Session " + id + " closed");
    EXPECT_EQ(out.output->sessionId, id);
    EXPECT_EQ(out.output->reason, c.stored);
    EXPECT_TRUE(testing::isUTCTime(out.output->closedAt, true)) << out.output->closedAt;
    EXPECT_EQ(column("SELECT state || '|' || close_reason FROM advisor_sessions WHERE id='" + id + "'"),
              "closed|" + c.stored);
    // Ending again succeeds and changes nothing; the session cannot be continued.
    auto again = advisorEnd(ctx_, *store_, AdvisorEndInput{id, "abandoned"});
    EXPECT_TRUE(again.output) << again.error->text();
    // The second end asked for "abandoned". For the sessions closed with another reason or none,
    // an overwrite would show here.
    EXPECT_EQ(column("SELECT close_reason FROM advisor_sessions WHERE id='" + id + "'"), c.stored);
    // No model answer is queued, because the closed state must stop the call first.
    auto closed = next(id, "more");
    ASSERT_TRUE(closed.error);
    EXPECT_EQ(closed.error->text(), "Not found: session '" + id + "' is closed");
  }
}

TEST_F(AdvisorTools, EndRefusesWhatIsNoReasonOrNoSession) {
  useAdvisor();
  const std::string id = started();
  // Reasons must match exactly, including case. The error shows the rejected text quoted and
  // escaped, so a quote or line break in it cannot distort the message.
  struct Case {
    AdvisorEndInput in;
    std::string error;
  } cases[] = {
      {{id, "done"}, "Validation error: invalid reason \"done\": must be resolved, abandoned, or switched_approach"},
      {{id, "Resolved"},
       "Validation error: invalid reason \"Resolved\": must be resolved, abandoned, or switched_approach"},
      {{id, "a\"b\n"},
       "Validation error: invalid reason \"a\\\"b\\n\": must be resolved, abandoned, or switched_approach"},
      {{"", "resolved"}, "Validation error: the 'session_id' parameter is required"},
      {{"adv_never", "resolved"}, "Not found: session 'adv_never' not found"},
  };
  for (const auto& c : cases) {
    auto out = advisorEnd(ctx_, *store_, c.in);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->text(), c.error);
  }
  // None of the refused calls may have closed the session, or the end below would merely repeat an
  // earlier one.
  EXPECT_EQ(column("SELECT state FROM advisor_sessions WHERE id='" + id + "'"), "active");
  // An empty reason counts as none.
  auto empty = advisorEnd(ctx_, *store_, AdvisorEndInput{id, ""});
  ASSERT_TRUE(empty.output);
  EXPECT_EQ(empty.output->reason, "");
}

TEST_F(AdvisorTools, ListsActiveSessionsMostRecentlyUsedFirst) {
  useAdvisor();
  auto none = advisorListSessions(ctx_, *store_);
  ASSERT_TRUE(none.output);
  EXPECT_EQ(none.output->message, "0 active advisor sessions");
  EXPECT_TRUE(none.output->sessions.empty());
  // An empty listing must be written as an empty array, not as null.
  EXPECT_EQ(record::toJson(*none.output)["sessions"], Json::array());

  const std::string a = started();
  auto one = advisorListSessions(ctx_, *store_);
  ASSERT_TRUE(one.output);
  // Singular for exactly one; zero and two take the plural.
  EXPECT_EQ(one.output->message, "1 active advisor session");
  ASSERT_EQ(one.output->sessions.size(), 1u);
  EXPECT_EQ(one.output->sessions[0].task, "Fix the flaky test");
  EXPECT_EQ(one.output->sessions[0].turn, 1);
  EXPECT_TRUE(testing::isUTCTime(one.output->sessions[0].createdAt, false));

  const std::string b = started();
  const std::string c = started();
  // Used times have whole seconds: make the order plain.
  RawDB raw(dir_.path("advisor_sessions.db"));
  // The times go against the order of creation: a was started first but gets the latest use, so a
  // listing by creation would put c before a. b has the oldest time and is closed below, which
  // leaves a and then c.
  raw.exec("UPDATE advisor_sessions SET last_used_at='2026-01-01T00:00:03Z' WHERE id='" + a + "'");
  raw.exec("UPDATE advisor_sessions SET last_used_at='2026-01-01T00:00:01Z' WHERE id='" + b + "'");
  raw.exec("UPDATE advisor_sessions SET last_used_at='2026-01-01T00:00:02Z' WHERE id='" + c + "'");
  ASSERT_TRUE(advisorEnd(ctx_, *store_, AdvisorEndInput{b, std::nullopt}).output);
  auto two = advisorListSessions(ctx_, *store_);
  ASSERT_TRUE(two.output);
  EXPECT_EQ(two.output->message, "2 active advisor sessions");
  // The closed session is out of the total as well as out of the list.
  EXPECT_EQ(two.output->total, 2);
  ASSERT_EQ(two.output->sessions.size(), 2u);
  EXPECT_EQ(two.output->sessions[0].id, a);
  EXPECT_EQ(two.output->sessions[0].lastUsedAt, "2026-01-01T00:00:03Z");
  EXPECT_EQ(two.output->sessions[1].id, c);
}

TEST_F(AdvisorTools, RepliesStayInsideTheReplyBudget) {
  useAdvisor();
  // Advice longer than a reply is cut there; the stored history keeps all of it.
  const std::string advice = std::string(200000, 'a') + " end";
  // The advice ends in " end" after 200000 characters, far past a budget of 65536, so finding
  // those letters in the store proves that only the reply was shortened.
  model_->add(says(advice));
  auto out = start();
  ASSERT_TRUE(out.output);
  EXPECT_TRUE(out.output->advice.ends_with("...[truncated]"));
  // Measured on the complete reply line, with both copies of the output and the truncation mark
  // included.
  EXPECT_LE(replyLineSize(record::toJson(*out.output)), replyBudgetBytes());
  EXPECT_NE(storedHistory(out.output->sessionId).find(" end"), std::string::npos);

  // A listing of many long tasks keeps the most recent that fit and still counts them all.
  const std::string task(8000, 't');
  // A task of 8000 bytes is within the cap of 8192. Twelve of them are 96000 bytes, over the
  // budget of 65536 even before the second copy in the reply.
  for (int i = 0; i < 12; ++i) {
    model_->add(says("ok"));
    ASSERT_TRUE(start(AdvisorStartInput{task, "s", "q", std::nullopt}).output);
  }
  auto listed = advisorListSessions(ctx_, *store_);
  ASSERT_TRUE(listed.output);
  // Twelve starts here and the one above. Sessions left out of the list are counted too.
  EXPECT_EQ(listed.output->total, 13);
  EXPECT_LT(listed.output->sessions.size(), 13u);
  // A listing cut down to nothing would also fit the budget, so some sessions must remain.
  EXPECT_GT(listed.output->sessions.size(), 0u);
  EXPECT_LE(replyLineSize(record::toJson(*listed.output)), replyBudgetBytes());
}

TEST_F(AdvisorTools, ABusySessionFailsAtOnce) {
  useAdvisor();
  const std::string id = started();
  // A continue whose model holds its answer until released.
  model_->add(Turn{{Step::stall(true)}, {}});
  // Written by the thread and read here only after join(), which puts the two accesses in order.
  std::optional<ToolOutcome<AdvisorContinueOutput>> first;
  std::thread running([&] { first = next(id, "long evidence"); });
  // Waits until the first call is inside the model and so holds the session. Without this the
  // second call could run first and take the session itself.
  ASSERT_TRUE(model_->waitStalled(20s));
  const std::string busy = "Validation error: session '" + id + "' is busy, try again shortly";
  auto second = next(id, "another");
  ASSERT_TRUE(second.error);
  EXPECT_EQ(second.error->text(), busy);
  // Ending is refused just as continuing is, so a session is not closed under a running turn.
  auto end = advisorEnd(ctx_, *store_, AdvisorEndInput{id, "resolved"});
  ASSERT_TRUE(end.error);
  EXPECT_EQ(end.error->text(), busy);
  model_->release();
  running.join();
  // The released turn carried no text, so the first call ends in an error and the stored turn
  // stays at 1.
  ASSERT_TRUE(first && first->error);
  EXPECT_EQ(column("SELECT turn FROM advisor_sessions WHERE id='" + id + "'"), "1");
  // Once the first call is over the session is free again.
  model_->add(says("now"));
  // Shows that a failed call gives up its hold on the session too.
  EXPECT_TRUE(next(id, "again").output);
}

// ---- the tool policy of a consultation ------------------------------------------------------

TEST_F(AdvisorTools, WithoutToolsOneTurnAndTheNoToolsPrompt) {
  // Twenty tool turns are passed in, but without tools the loop is given just one, as there are no
  // tool results to come back with.
  useAdvisor("", nullptr, 20);
  EXPECT_FALSE(advisor_->capabilities().hasAnyTool());
  EXPECT_EQ(advisor_->loopConfig({}).maxToolTurns, 1);
  EXPECT_TRUE(advisor_->loopConfig({}).tools.empty());
  const std::string id = started();
  EXPECT_TRUE(model_->requests().at(0).options.tools.empty());
  EXPECT_NE(systemPromptOf(0).find("You have no tools this turn."), std::string::npos);
  EXPECT_EQ(systemPromptOf(0).find("<tools_policy>"), std::string::npos);
  // A model that calls a tool anyway gets no second turn.
  model_->add(Turn{{Step::call("c1", "web_search", "{\"query\":\"x\"}")}, {}});
  auto out = next(id, "m");
  ASSERT_TRUE(out.error);
  // The limit named is the reduced 1, not the 20 passed to useAdvisor().
  EXPECT_EQ(out.error->text(), "API error: exceeded the maximum of 1 tool turns");
}

TEST_F(AdvisorTools, DelegatedResearchUsesTheCallsReporterAndProgressOnlyGoesUp) {
  auto researcher = std::make_shared<FakeResearcher>();
  useAdvisor("", researcher, 20);
  // Research is exempt from the timeout for a single tool call, here 10 s, so a long run is not
  // cut off by it.
  EXPECT_EQ(advisor_->loopConfig({}).toolTimeoutExempt, std::set<std::string>{"web_research"});
  // The blanks around the query are gone when the researcher sees it, and the context is handed
  // along with it.
  model_->add(Turn{{Step::call("c1", "web_research", "{\"query\":\" pgx pools \",\"context\":\"go 1.22\"}")}, {}});
  model_->add(says("Use pgxpool."));
  auto out = start();
  ASSERT_TRUE(out.output) << out.error->text();
  EXPECT_EQ(out.output->advice, "Use pgxpool.");
  EXPECT_EQ(researcher->queries, std::vector<std::string>{"pgx pools|go 1.22"});
  auto asked = model_->requests();
  // Two requests: one that ends in the tool call and one that carries the report back.
  ASSERT_EQ(asked.size(), 2u);
  std::vector<std::string> offered;
  for (const auto& t : asked[0].options.tools) offered.push_back(t.name);
  EXPECT_EQ(offered, std::vector<std::string>{"web_research"});
  EXPECT_EQ(asked[1].messages.back().blocks.at(0).as<ai::FunctionToolResult>()->parts.at(0).text, "# Report");
  const std::string prompt = systemPromptOf(0);
  EXPECT_NE(prompt.find("- Call web_research when"), std::string::npos);
  // The policy text follows the capabilities: research lines without the search lines.
  EXPECT_EQ(prompt.find("- Call web_search when"), std::string::npos);

  // What the client would see: one increasing count, complete only at the advisor's end.
  std::vector<ai::testing::Event> progress;
  for (const auto& e : rec_.events()) {
    if (e.kind == "progress") progress.push_back(e);
  }
  ASSERT_GE(progress.size(), 6u);
  for (size_t i = 0; i < progress.size(); ++i) {
    // The counts must be 1, 2, 3 and so on without gaps, although the researcher starts again at 1
    // inside the call. Its steps are renumbered into the one sequence.
    EXPECT_EQ(progress[i].progress, static_cast<double>(i + 1)) << progress[i].message;
    if (i + 1 < progress.size()) {
      // A total of 0 leaves the end open. The researcher's 3 of 3 must therefore lose its total,
      // or the client would see a finished call with the answer still to come.
      EXPECT_EQ(progress[i].total, 0) << progress[i].message;
    }
  }
  EXPECT_EQ(progress.back().message, "Complete");
  EXPECT_EQ(progress.back().total, progress.back().progress);
  // Makes sure the research steps are passed on, since dropping them would also leave a rising
  // count.
  bool sawResearch = false;
  for (const auto& p : progress) sawResearch = sawResearch || p.message == "Starting Researching turn 1";
  EXPECT_TRUE(sawResearch);

  // A failed research run is shown to the model and the turn goes on.
  researcher->error = "search quota";
  model_->add(Turn{{Step::call("c2", "web_research", "{\"query\":\"q\"}")}, {}});
  model_->add(says("Answer from memory."));
  auto failed = next(out.output->sessionId, "more");
  ASSERT_TRUE(failed.output) << failed.error->text();
  // The last message of the last request is the tool result, so the model was given the error text
  // before it answered.
  EXPECT_EQ(model_->requests().back().messages.back().blocks.at(0).as<ai::FunctionToolResult>()->parts.at(0).text,
            "Error: search quota");
}

// Adds a fake web service, reached through a base URL in the environment. SetUpTestSuite runs
// before the first test of the class and TearDownTestSuite after the last, so the tests of this
// class share one server and its record of requests.
class AdvisorWebTools : public AdvisorTools {
 protected:
  static void SetUpTestSuite() {
    web_ = new fakes::FakeService(fakes::FakeKind::WebSearch, "tvly-advisor-key");
    ::setenv("QUENRA_TEST_WEB_SEARCH_BASE_URL", web_->baseUrl().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("QUENRA_TEST_WEB_SEARCH_BASE_URL");
    // The variable is removed first, so it does not point to a server that is gone.
    delete web_;
    web_ = nullptr;
  }
  static fakes::FakeService* web_;
};
fakes::FakeService* AdvisorWebTools::web_ = nullptr;

TEST_F(AdvisorWebTools, WebToolsUseTheAdvisorsKeyAndAMissingResearcherIsAToolError) {
  // The service is shared by the suite, and the request count at the end needs a record without
  // earlier requests.
  web_->reset();
  useAdvisor("tvly-advisor-key", nullptr, 20);
  // Two calls in one turn, the second to a tool that was not offered. It must come back as an
  // error result beside the good one, without ending the consultation.
  model_->add(Turn{{Step::call("c1", "web_search", "{\"query\":\"libpq cancel\"}", 1),
                    Step::call("c2", "web_research", "{\"query\":\"q\"}", 2)},
                   {}});
  model_->add(says("Use PQcancel."));
  auto out = start();
  ASSERT_TRUE(out.output) << out.error->text();
  const auto asked = model_->requests();
  std::vector<std::string> offered;
  for (const auto& t : asked.at(0).options.tools) offered.push_back(t.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"web_search", "web_extract"}));
  const auto& results = asked.at(1).messages.back().blocks;
  // Both results are in one message, in the order of the calls.
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].as<ai::FunctionToolResult>()->parts.at(0).text.starts_with("## Results ("));
  EXPECT_EQ(results[1].as<ai::FunctionToolResult>()->parts.at(0).text,
            "Error: advisor attempted to call web_research but no researcher is configured");
  // One request in all: the refused research call did not reach the web service.
  ASSERT_EQ(web_->server().requests().size(), 1u);
  EXPECT_EQ(web_->server().requests()[0].target, "/search");
}

}  // namespace tool_tests
}  // namespace quenra::advisor
