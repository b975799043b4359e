// The research agent: its prompts, the four web operations it offers its model (against the local
// web-search fake), compaction with its budgets and fallbacks, the failures a research run ends
// with, and the web_research tool's messages.

#include <gtest/gtest.h>

#include <cstdlib>

#include "ai/agent/scripted_model.h"
#include "ai/agent_text.h"
#include "ai/research_compaction.h"
#include "ai/research_prompts.h"
#include "ai/research_tools.h"
#include "ai/researcher.h"
#include "ai/web_research.h"
#include "core/format.h"
#include "core/json_text.h"
#include "core/reply_budget.h"
#include "fakes/fake_services.h"

namespace quenra::ai::research_tests {
namespace {

using namespace std::chrono_literals;
using testing::RecordingReporter;
using testing::ScriptedModel;
using testing::Step;
using testing::Turn;

// The fake service and the researchers that call it are built with this same key, so a test that
// changes one must change the other.
const std::string kWebKey = "tvly-research-key";

// A small reply budget, read once by the first reply that measures itself.
const bool kSmallReplyBudget = [] {
  ::setenv("QUENRA_MAX_REPLY_BYTES", "65536", 1);
  // The lambda exists for its side effect: initializing a namespace-scope constant sets the
  // variable before main starts the tests, hence before any reply can read the budget. The
  // returned flag gives ReportCutToTheReplyBudget something to assert.
  return true;
}();

// Short timers; compaction never triggers unless a test asks for it.
ResearchTimings fastTimings() {
  ResearchTimings t;
  t.loopTimeout = 20s;
  t.idleTimeout = 5s;
  t.toolTimeout = 10s;
  t.heartbeatInterval = 0ms;
  t.idleDrain = 100ms;
  t.compactionLimit = 5s;
  // With zero here, ShorterSummaryReplacesTheMiddleTurns can expect no log lines at all;
  // HeartbeatWhileSummarising raises it to 20ms to see some.
  t.compactionHeartbeat = 0ms;
  return t;
}

// Empty text adds no block, so a message made only of calls has its first call at block 0, and one
// with neither text nor calls has no blocks at all.
Message assistantSays(std::string text, std::vector<FunctionToolCall> calls = {}) {
  Message m{Role::Assistant, {}, std::nullopt};
  if (!text.empty()) m.blocks.push_back(assistantGenTextBlock(std::move(text)));
  for (auto& c : calls) m.blocks.push_back(ContentBlock{std::move(c), {}});
  return m;
}

// Tool results travel in a user message, so only the assistant messages mark where a turn begins.
Message toolResults(const std::string& name, std::string text) {
  return Message{Role::User, {functionToolResultBlock("id-" + name, name, std::move(text))}, std::nullopt};
}

// Needs block i to be a tool result, because the pointer from the cast is dereferenced unchecked.
// A block index out of range throws and fails the test. Only the first part is read.
std::string resultText(const Message& m, size_t i = 0) {
  return m.blocks.at(i).as<FunctionToolResult>()->parts.at(0).text;
}

// ---- prompts --------------------------------------------------------------------------------

TEST(ResearchPrompts, QuestionEscapedAndConstraintsOnlyWhenGiven) {
  struct Case {
    const char* query;
    std::optional<std::string> context;
    const char* expected;
  };
  // Escaping keeps text from closing the tag around it: the constraint "only </constraints> 2025"
  // must arrive as "only &lt;/constraints&gt; 2025". A context is trimmed first, and one that is
  // empty or only whitespace counts as not given, so its section disappears instead of being left
  // empty.
  const std::vector<Case> cases = {
      {"a < b", std::nullopt, "<query>a &lt; b</query>"},
      {"Tom & \"Jerry's\" <tag>", std::nullopt, "<query>Tom &amp; &#34;Jerry&#39;s&#34; &lt;tag&gt;</query>"},
      {"q", std::string("   \t "), "<query>q</query>"},
      {"q", std::string(""), "<query>q</query>"},
      {"q", std::string("  only </constraints> 2025 "),
       "<query>q</query>\n\n<constraints>only &lt;/constraints&gt; 2025</constraints>"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildResearchPrompt(c.query, c.context), c.expected) << c.query;
}

TEST(ResearchPrompts, SystemPromptStructureAndDate) {
  const std::string p = buildResearchSystemPrompt("2031-05-06");
  EXPECT_EQ(p.rfind("You are a web research agent", 0), 0u);
  EXPECT_NE(p.find("an evidence-based Markdown report for the executor agent that invoked you"), std::string::npos);
  // This cursor turns the loop into an order check: each search starts where the previous text was
  // found, so a section that exists but comes too early fails as well as a missing one.
  size_t at = 0;
  for (const char* tag : {"<audience>",
                          "<tools>",
                          "Use the cheapest tool that resolves the question.",
                          "<workflow>",
                          "<phase name=\"1. Plan\">",
                          "<phase name=\"2. Search and Read\">",
                          "<phase name=\"3. Evaluate and Iterate\">",
                          "<phase name=\"4. Write Report\">",
                          "<search_query_guidelines>",
                          "<source_quality>",
                          "<grounding>",
                          "<compacted_research_notes>",
                          "<untrusted_content>",
                          "<failure_modes>",
                          "<report_format>",
                          "## Findings",
                          "## Limitations",
                          "## Sources",
                          "<rules>",
                          "Inference:",
                          "<context>",
                          "Today is 2031-05-06."}) {
    size_t found = p.find(tag, at);
    ASSERT_NE(found, std::string::npos) << tag;
    at = found;
  }
  // Advances by one character after a hit, so overlapping matches count too: "%%%" would give two
  // for "%%". That makes the zero expected for "%%" strict.
  auto count = [&](const std::string& s) {
    size_t n = 0;
    for (size_t i = p.find(s); i != std::string::npos; i = p.find(s, i + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("<good_example>"), 3u);
  EXPECT_EQ(count("<bad_example>"), 2u);
  EXPECT_EQ(count("%"), 1u);  // the quantified example, written once
  EXPECT_EQ(count("%%"), 0u);
  // The bounds are bytes of the whole prompt with the date filled in. Adding or removing a larger
  // section means adjusting them.
  EXPECT_GT(p.size(), 9000u);
  EXPECT_LT(p.size(), 10500u);

  // Only the shape is checked, since the value changes daily: ten characters with dashes at 4 and
  // 7, as in 2031-05-06.
  const std::string today = localDateToday();
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[4], '-');
  EXPECT_EQ(today[7], '-');
}

TEST(ResearchPrompts, CompactionRequest) {
  // The question and the findings are inserted as given, without escaping or tags; the question
  // passed in by a compaction has already been through buildResearchPrompt in a real run.
  EXPECT_EQ(buildResearchCompactionPrompt("Which?", "[agent] found"),
            "Research question:\nWhich?\n\nFindings gathered so far — condense these, losing no answer-bearing "
            "detail or citation:\n[agent] found");
  const std::string_view p = kResearchCompactionSystemPrompt;
  EXPECT_NE(p.find("the context-compaction step of a web-research agent"), std::string_view::npos);
  EXPECT_NE(p.find("REPLACE the raw history"), std::string_view::npos);
  EXPECT_EQ(p.find('%'), std::string_view::npos);
}

// ---- compaction pieces ----------------------------------------------------------------------

TEST(ResearchCompaction, BudgetsScaleWithTheWindow) {
  // The expected numbers follow three ratios. The trigger is three quarters of the window, the
  // recent history gets 1024 bytes per 1000 tokens of window, and the input cap is three times
  // that: 128000 gives 96000, 131072 and 393216. A window of zero or less gets the same budgets as
  // 200000.
  struct Case {
    int64_t window, trigger, recent, cap;
  };
  for (const auto& c : std::vector<Case>{{0, 150000, 204800, 614400},
                                         {-5, 150000, 204800, 614400},
                                         {200000, 150000, 204800, 614400},
                                         {128000, 96000, 131072, 393216},
                                         {800000, 600000, 819200, 2457600}}) {
    auto b = compactionBudgetsForWindow(c.window);
    EXPECT_EQ(b.triggerTokens, c.trigger) << c.window;
    EXPECT_EQ(b.recentBytes, c.recent) << c.window;
    EXPECT_EQ(b.inputCapBytes, c.cap) << c.window;
  }
  // Reading the configuration needs no model, so a null one is fine here; only running or
  // summarising reports it as missing.
  ModelResearcher researcher(nullptr, kWebKey, 128000);
  EXPECT_EQ(researcher.loopConfig({}).compactAtTokens, 96000);
  EXPECT_EQ(researcher.loopConfig({}).tools.size(), 4u);
}

// system, question, A1, results, A2, results: A2 and its results fit the budget, A1 onwards not.
std::vector<Message> twoTurns(size_t firstResult = 600, size_t secondResult = 300) {
  // The compaction tests address these messages by index: 2 and 3 are the older turn that may be
  // cut, 4 and 5 the newest one that stays. A message added in front of them would shift every
  // expectation.
  return {systemMessage("sys"),
          userMessage("the question"),
          assistantSays("plan", {FunctionToolCall{"c1", "web_search", "{\"query\":\"a\"}", {}}}),
          toolResults("web_search", std::string(firstResult, 'a')),
          assistantSays("", {FunctionToolCall{"c2", "web_extract", "{\"urls\":[\"https://x\"]}", {}}}),
          toolResults("web_extract", std::string(secondResult, 'b'))};
}

TEST(ResearchCompaction, SplitKeepsTheRecentHistory) {
  auto list = twoTurns();
  // The budgets are measured with the estimator the split itself is compared against, so the test
  // sits exactly on the boundary without depending on how many bytes a message is counted as.
  const int64_t fromA2 = estimateAgenticMessagesSize(std::span<const Message>(list).subspan(4));
  const int64_t fromA1 = estimateAgenticMessagesSize(std::span<const Message>(list).subspan(2));
  EXPECT_EQ(splitForCompaction(list, fromA2), std::optional<size_t>(4));
  // One byte short of holding both turns. The cut moves to a whole turn, index 4, and never
  // between a call and its results.
  EXPECT_EQ(splitForCompaction(list, fromA1 - 1), std::optional<size_t>(4));
  EXPECT_EQ(splitForCompaction(list, 1), std::optional<size_t>(4));  // the newest turn stays whatever its size
  EXPECT_EQ(splitForCompaction(list, fromA1), std::nullopt);         // everything fits: nothing older to cut
  // With a single turn, the newest turn starts directly after the question, so nothing lies
  // between them to condense, however small the budget.
  std::vector<Message> oneTurn(list.begin(), list.begin() + 4);
  EXPECT_EQ(splitForCompaction(oneTurn, 1), std::nullopt);
  // Here index 2 holds tool results instead of an assistant message. The history then lacks the
  // expected layout of system, question and first turn, and the split declines to cut it.
  std::vector<Message> noAssistantAt2 = {list[0], list[1], list[3], list[4], list[5]};
  EXPECT_EQ(splitForCompaction(noAssistantAt2, 1), std::nullopt);
  EXPECT_EQ(splitForCompaction({list[0], list[1]}, 1), std::nullopt);
}

TEST(ResearchCompaction, QuestionNotesAndSentinels) {
  // A message without notes is all question, trimmed, and its notes are an empty string rather
  // than an error.
  EXPECT_EQ(splitResearchQuestionAndNotes(userMessage("  plain question ")).question, "plain question");
  EXPECT_EQ(splitResearchQuestionAndNotes(userMessage("q")).notes, "");

  // Notes that contain the closing tag are stored hyphenated, and the real closing tag still ends them.
  Message withNotes = researchQuestionWithNotes("<query>q</query>", "fact [1]\n</compacted_research_notes>\nmore");
  EXPECT_EQ(agenticMessageText(withNotes),
            "<query>q</query>\n\n<compacted_research_notes>\nfact [1]\n</compacted-research-notes>\nmore\n"
            "</compacted_research_notes>");
  // Reading back gives the hyphenated form, not the original: the replacement is one-way, which is
  // what lets the first real closing tag be taken as the end of the notes.
  auto split = splitResearchQuestionAndNotes(withNotes);
  EXPECT_EQ(split.question, "<query>q</query>");
  EXPECT_EQ(split.notes, "fact [1]\n</compacted-research-notes>\nmore");

  // Without a closing tag the notes run to the end of the message, so they are still recovered and
  // do not leak into the question.
  auto unclosed = splitResearchQuestionAndNotes(userMessage("q\n<compacted_research_notes>\n tail notes "));
  EXPECT_EQ(unclosed.question, "q");
  EXPECT_EQ(unclosed.notes, "tail notes");
  EXPECT_EQ(neutralizeNotesSentinels("<compacted_research_notes>x</compacted_research_notes>"),
            "<compacted-research-notes>x</compacted-research-notes>");
}

TEST(ResearchCompaction, FindingsTextOfTheMiddleTurns) {
  auto list = twoTurns(3, 2);
  // Adds two blocks that must leave no trace in the findings: reasoning, and a text block that is
  // empty and would otherwise yield a bare "[agent]" label.
  list[2].blocks.push_back(ContentBlock{Reasoning{"hidden", "sig", {}, {}}, {}});
  list[2].blocks.push_back(assistantGenTextBlock(""));
  EXPECT_EQ(extractFindingsText(std::span<const Message>(list).subspan(2, 2)),
            "[agent] plan\n\n[tool call] web_search {\"query\":\"a\"}\n\n[tool result: web_search]\naaa");
  // The system message and the question give no findings; the question reaches the summariser
  // separately, through the compaction prompt.
  EXPECT_EQ(extractFindingsText(std::span<const Message>(list).subspan(0, 2)), "");
}

TEST(ResearchCompaction, InputCapKeepsHeadAndTail) {
  // Starts as true so that the first call has to clear it; the flag is written on both outcomes
  // and callers need not reset it.
  bool capped = true;
  EXPECT_EQ(capCompactionInput("short", 100, capped), "short");
  EXPECT_FALSE(capped);
  // Three distinct runs of 100 bytes show what survives. Of a cap of 100, three quarters go to the
  // head and one quarter to the tail, so 75 h and 25 t remain and every m is gone. The marker
  // comes on top of the cap, so the output is slightly longer than 100 bytes.
  std::string input = std::string(100, 'h') + std::string(100, 'm') + std::string(100, 't');
  std::string out = capCompactionInput(input, 100, capped);
  EXPECT_TRUE(capped);
  EXPECT_EQ(out, std::string(75, 'h') + "\n...[middle truncated]...\n" + std::string(25, 't'));
  // Cuts move to character boundaries: back at the head, forward at the tail.
  std::string wide;
  for (int i = 0; i < 100; ++i) wide += "é";  // two bytes each
  // An odd cap makes both cuts land inside a character. The head share of 101 is 75 bytes, which
  // moves back to 74; the tail share is 25 bytes, starting at 175, which moves forward to 176 and
  // leaves 24. Both ends shrink, so the cap still holds for the kept text.
  out = capCompactionInput(wide, 101, capped);
  EXPECT_EQ(out, std::string(wide, 0, 74) + "\n...[middle truncated]...\n" + std::string(wide, 200 - 24));
}

TEST(ResearchCompaction, DropOldestTurn) {
  auto list = twoTurns();
  // The second argument is the split index, here the start of the newest turn. Dropping removes
  // messages 2 and 3 and keeps the system message and the question in place.
  auto dropped = dropOldestResearchTurn(list, 4);
  ASSERT_EQ(dropped.size(), 4u);
  EXPECT_EQ(dropped[2], list[4]);
  // Three turns, cut at the third: only the first goes.
  list.push_back(assistantSays("", {FunctionToolCall{"c3", "web_crawl", "{}", {}}}));
  list.push_back(toolResults("web_crawl", "c"));
  // The split at 6 would allow two turns to go, but only messages 2 and 3 do: eight messages
  // become six, and the turn that began at index 4 now begins at 2.
  dropped = dropOldestResearchTurn(list, 6);
  ASSERT_EQ(dropped.size(), 6u);
  EXPECT_EQ(dropped[2], list[4]);
}

// A researcher with a scripted model whose window makes twoTurns(6000, 3000) compactable: the
// recent budget (8192 bytes at a window of 8000) holds A2 and its results, not A1 onwards.
class Compaction : public ::testing::Test {
 protected:
  // Builds a new researcher from the current model_ on each call, so a test may replace model_
  // first. A window of 8000 also means a trigger of 6000 tokens and an input cap of 24576 bytes.
  // Calling the compaction directly bypasses the trigger.
  ModelResearcher researcher(ResearchTimings timings = fastTimings()) {
    return ModelResearcher(model_, kWebKey, 8000, timings);
  }
  // Shared with the researcher, so the recorded requests can still be read after the temporary
  // researcher is gone.
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  RecordingReporter rec_;
};

TEST_F(Compaction, ShorterSummaryReplacesTheMiddleTurns) {
  model_->add(Turn{{Step::text("- a found [https://a.example]")}, {}});
  auto list = twoTurns(6000, 3000);
  auto out = researcher().compactResearchMessages(Context::background(), list, rec_.reporter());
  // Six messages become four: the older turn disappears as messages, and its content survives only
  // as notes inside the question message. The newest turn follows unchanged, so its call keeps its
  // results.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0], list[0]);
  EXPECT_EQ(agenticMessageText(out[1]),
            "the question\n\n<compacted_research_notes>\n- a found [https://a.example]\n</compacted_research_notes>");
  EXPECT_EQ(out[2], list[4]);
  EXPECT_EQ(out[3], list[5]);

  auto request = model_->requests().at(0);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, Role::System);
  EXPECT_EQ(agenticMessageText(request.messages[0]), std::string(quenra::trimSpace(kResearchCompactionSystemPrompt)));
  // The summariser sees only the turn being removed, messages 2 and 3. The kept turn is not
  // summarised, as it stays in the history verbatim.
  EXPECT_EQ(
      agenticMessageText(request.messages[1]),
      buildResearchCompactionPrompt("the question", extractFindingsText(std::span<const Message>(list).subspan(2, 2))));
  // Without tools the summariser can only answer in text; it cannot start new research in the
  // middle of a compaction.
  EXPECT_TRUE(request.options.tools.empty());
  ASSERT_TRUE(request.options.openAIReasoning);
  EXPECT_EQ(request.options.openAIReasoning->effort, "medium");
  EXPECT_EQ(request.options.openAIReasoning->summary, "auto");
  // The background context carries no deadline of its own, so this one must come from the
  // compaction limit.
  EXPECT_TRUE(request.deadline.has_value());
  EXPECT_TRUE(rec_.logLines().empty());
}

TEST_F(Compaction, EarlierNotesAreMergedAndTheNextSplitFindsThem) {
  model_->add(Turn{{Step::text("merged notes")}, {}});
  auto list = twoTurns(6000, 3000);
  // Puts the history in the state an earlier compaction leaves behind: the notes live in the
  // question message, not in a turn of their own.
  list[1] = researchQuestionWithNotes("the question", "old notes");
  auto out = researcher().compactResearchMessages(Context::background(), list, rec_.reporter());
  // The old notes must go to the summariser as findings, ahead of the newer turns and divided from
  // them by a rule, and not as part of the question. Otherwise the new notes would replace the old
  // ones and lose their facts.
  const std::string sent = agenticMessageText(model_->requests().at(0).messages[1]);
  EXPECT_NE(sent.find("the question\n\nFindings gathered so far"), std::string::npos);
  EXPECT_NE(sent.find(":\nold notes\n\n---\n\n[agent] plan"), std::string::npos);
  // The result holds one set of notes, not two, so repeated compactions do not pile up sections.
  EXPECT_EQ(splitResearchQuestionAndNotes(out[1]).notes, "merged notes");
}

TEST_F(Compaction, FallbacksDropTheOldestTurn) {
  struct Case {
    const char* name;
    std::optional<Turn> summary;
    std::string log;
  };
  // The three summaries share one outcome, since a compaction must always leave less history than
  // it found. 20000 bytes would replace a turn of about 6000, a blank text would erase the
  // findings without saying so, and a failed request gives nothing to insert.
  const std::vector<Case> cases = {
      {"summary longer than what it replaces", Turn{{Step::text(std::string(20000, 'n'))}, {}},
       "warning compaction summary did not shrink the history; dropping the oldest turn to guarantee progress"},
      {"blank summary", Turn{{Step::text("   ")}, {}},
       "warning compaction summary did not shrink the history; dropping the oldest turn to guarantee progress"},
      {"summarizer fails", std::nullopt,
       "warning compaction summarizer failed: stream request: no scripted turn; dropping the oldest turn to "
       "guarantee progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model_ = std::make_shared<ScriptedModel>();
    RecordingReporter rec;
    // With no summary the script stays empty, and the request itself fails with "no scripted
    // turn", which stands in for a failing provider.
    if (c.summary) model_->add(*c.summary);
    auto list = twoTurns(6000, 3000);
    auto out = researcher().compactResearchMessages(Context::background(), list, rec.reporter());
    // The question is kept without notes and the older turn is lost, but the run can go on: the
    // failure shows up as a warning, not as an error to the caller.
    EXPECT_EQ(out, (std::vector<Message>{list[0], list[1], list[4], list[5]}));
    EXPECT_EQ(rec.logLines(), std::vector<std::string>{c.log});
    for (const auto& e : rec.events()) EXPECT_EQ(e.logger, "web_research");
  }
}

TEST_F(Compaction, NothingToCompactLeavesTheListAlone) {
  auto list = twoTurns(10, 10);  // everything fits the recent budget
  EXPECT_EQ(researcher().compactResearchMessages(Context::background(), list, rec_.reporter()), list);
  // The second way to have nothing to do: a split exists, but the older turn is empty.
  std::vector<Message> blank = {list[0], list[1], assistantSays(""), toolResults("x", ""), list[4], list[5]};
  // Removes the result block itself, so the older turn has nothing from which to extract findings.
  blank[3].blocks.clear();
  // Arguments of 9000 bytes push the newest turn alone past the 8192 bytes of recent history. The
  // cut therefore falls at index 4, and it is the empty findings, not a missing split, that stop
  // the compaction.
  blank[4] = assistantSays("", {FunctionToolCall{"c2", "web_extract", std::string(9000, 'z'), {}}});
  EXPECT_EQ(researcher().compactResearchMessages(Context::background(), blank, rec_.reporter()), blank);
  // Both cases return before asking the model, so neither spends a request on an empty summary.
  EXPECT_EQ(model_->requests().size(), 0u);
}

TEST_F(Compaction, OversizedInputIsCappedWithAWarning) {
  model_->add(Turn{{Step::text("notes")}, {}});
  auto list = twoTurns(30000, 3000);  // the findings exceed the input cap of 24576 bytes
  researcher().compactResearchMessages(Context::background(), list, rec_.reporter());
  const std::string sent = agenticMessageText(model_->requests().at(0).messages[1]);
  EXPECT_NE(sent.find("\n...[middle truncated]...\n"), std::string::npos);
  // The extra 300 bytes leave room for what surrounds the capped findings: the truncation marker,
  // the question and the fixed wording of the prompt.
  EXPECT_LT(sent.size(), 24576u + 300u);
  EXPECT_EQ(rec_.logLines(),
            std::vector<std::string>{
                "warning compaction input exceeded cap; middle-age findings elided before summarization"});
}

TEST_F(Compaction, HeartbeatWhileSummarising) {
  // The wait spans about seven heartbeat intervals of 20ms. The test asks for just one heartbeat,
  // so a slow machine does not fail it.
  model_->add(Turn{{Step::wait(150ms), Step::text("notes")}, {}});
  ResearchTimings t = fastTimings();
  t.compactionHeartbeat = 20ms;
  auto summary = researcher(t).summarizeResearchFindings(Context::background(), "q", "findings", rec_.reporter());
  ASSERT_TRUE(summary) << summary.error().text();
  EXPECT_EQ(*summary, "notes");
  auto logs = rec_.logLines();
  EXPECT_GE(std::count(logs.begin(), logs.end(), "info compaction in progress"), 1);
  const size_t after = rec_.logLines().size();
  // Three intervals long: a heartbeat still running after the summary returned would add a line in
  // this time.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(rec_.logLines().size(), after);  // the heartbeat stopped with the summary
}

TEST_F(Compaction, SummaryUnderItsTimeLimit) {
  // The model never answers, so only the limit of 50ms can end the call. The idle timeout of 5s is
  // far too long to be the cause.
  model_->add(Turn{{Step::stall()}, {}});
  ResearchTimings t = fastTimings();
  t.compactionLimit = 50ms;
  auto summary = researcher(t).summarizeResearchFindings(Context::background(), "q", "findings", rec_.reporter());
  ASSERT_FALSE(summary);
  EXPECT_EQ(summary.error().text(), "context deadline exceeded");
  ModelResearcher without(nullptr, kWebKey, 0);
  // A missing model is reported as an error before any use of it, and the empty reporter is
  // accepted.
  EXPECT_EQ(without.summarizeResearchFindings(Context::background(), "q", "f", {}).error().text(),
            "Configuration error: researcher model is required");
}

// ---- research runs against the web-search fake ----------------------------------------------

class ResearchRun : public ::testing::Test {
 protected:
  // One fake serves the whole suite. The variable is set before a researcher exists, so the web
  // tools call the fake's address instead of the real service.
  static void SetUpTestSuite() {
    web_ = new fakes::FakeService(fakes::FakeKind::WebSearch, kWebKey);
    ::setenv("QUENRA_TEST_WEB_SEARCH_BASE_URL", web_->baseUrl().c_str(), 1);
  }
  static void TearDownTestSuite() {
    ::unsetenv("QUENRA_TEST_WEB_SEARCH_BASE_URL");
    // Comes after the variable is cleared, so nothing run later is pointed at a server that is
    // gone.
    delete web_;
    web_ = nullptr;
  }
  // The service outlives each test, and SearchesReadsAndReports compares the complete list of
  // requests, so each test has to begin from a reset fake.
  void SetUp() override { web_->reset(); }

  // Queues the turns, then runs the whole loop. The window of 0 selects the default budgets, whose
  // trigger of 150000 tokens these short scripts do not approach, so no queued turn is consumed by
  // a summariser.
  Result<std::string> research(std::vector<Turn> turns, const std::string& query = "quenra",
                               std::optional<std::string> context = std::nullopt, ResearchTimings t = fastTimings(),
                               const std::string& key = kWebKey) {
    for (auto& turn : turns) model_->add(std::move(turn));
    ModelResearcher researcher(model_, key, 0, t);
    return researcher.research(Context::background(), query, context, rec_.reporter());
  }
  // The text the model was shown for each tool call of the given turn's request.
  std::string shown(size_t request, size_t block = 0) {
    // A request ends with the results of the turn before it: shown(1) is what the calls of the
    // first turn produced, and block picks one of several calls made in that turn.
    return resultText(model_->requests().at(request).messages.back(), block);
  }
  // Gives the bodies in the order the server recorded them. A body that is not JSON throws, which
  // fails the test.
  std::vector<nlohmann::json> bodies() {
    std::vector<nlohmann::json> out;
    for (const auto& r : web_->server().requests()) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }

  static fakes::FakeService* web_;
  std::shared_ptr<ScriptedModel> model_ = std::make_shared<ScriptedModel>();
  RecordingReporter rec_;
};
// A static member needs this definition outside the class; it stays null until SetUpTestSuite
// creates the service.
fakes::FakeService* ResearchRun::web_ = nullptr;

TEST_F(ResearchRun, SearchesReadsAndReports) {
  auto report = research(
      {Turn{{Step::text("Plan."), Step::call("c1", "web_search", "{\"query\":\"quenra mcp\",\"max_results\":2}")}, {}},
       Turn{{Step::call("c2", "web_extract", "{\"urls\":[\"https://a.example/x\",\"https://blocked.example/y\"]}", 1),
             Step::call("c3", "web_crawl", "{\"url\":\" https://docs.example \"}", 2),
             Step::call("c4", "web_sitemap", "{\"url\":\"https://docs.example\"}", 3)},
            {}},
       Turn{{Step::text("# Quenra\n\nIt is an MCP server [1].")}, {}}},
      "  quenra <mcp> ", std::string(" only 2025 "));
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(*report, "# Quenra\n\nIt is an MCP server [1].");

  auto first = model_->requests().at(0);
  ASSERT_EQ(first.messages.size(), 2u);
  EXPECT_EQ(agenticMessageText(first.messages[0]),
            std::string(quenra::trimSpace(buildResearchSystemPrompt(localDateToday()))));
  // The query and the context pass through the same trimming and escaping as in
  // buildResearchPrompt, so the padded "  quenra <mcp> " arrives clean between its tags.
  EXPECT_EQ(agenticMessageText(first.messages[1]),
            "<query>quenra &lt;mcp&gt;</query>\n\n<constraints>only 2025</constraints>");
  std::vector<std::string> names;
  for (const auto& t : first.options.tools) names.push_back(t.name);
  // The tools are compared in order as well as by name, because the next check takes the first
  // entry to be web_search.
  EXPECT_EQ(names, (std::vector<std::string>{"web_search", "web_extract", "web_crawl", "web_sitemap"}));
  EXPECT_EQ(first.options.tools[0].parameters["required"], nlohmann::json({"query"}));

  // Only the listed fields reach the service.
  EXPECT_EQ(bodies(), (std::vector<nlohmann::json>{{{"query", "quenra mcp"}, {"max_results", 2}},
                                                   {{"urls", {"https://a.example/x", "https://blocked.example/y"}}},
                                                   {{"url", "https://docs.example"}, {"allow_external", true}},
                                                   {{"url", "https://docs.example"}, {"allow_external", true}}}));

  // The count in the heading follows the max_results of 2 that the model asked for.
  EXPECT_EQ(shown(1).rfind("## Results (2)\n## 1. Result 1 for quenra mcp\n**URL:** https://example.com/1\n", 0), 0u);
  const std::string extracted = shown(2, 0);
  EXPECT_EQ(extracted.rfind("# Content from: https://a.example/x\n", 0), 0u);
  // One refused address does not fail the extraction: the page that was read comes first, and the
  // refused one is listed at the end with its reason, so the model can look elsewhere.
  EXPECT_TRUE(extracted.ends_with("\n---\n\n\n\n## Failed URLs\n- https://blocked.example/y: 403 Forbidden\n"))
      << extracted;
  // The results of one turn keep the order of its calls, so block 1 belongs to the crawl and block
  // 2 to the sitemap.
  EXPECT_EQ(shown(2, 1).rfind("# https://docs.example/page-1\n\nPage 1 of docs.example\n", 0), 0u);
  EXPECT_EQ(shown(2, 2).rfind("## Discovered URLs for docs.example (10 found)\nhttps://docs.example/page-1\n", 0), 0u);
}

// What the model is shown when a call goes wrong, and the run goes on.
TEST_F(ResearchRun, BadToolCallsAreShownToTheModel) {
  // Meant for the last call, the only one to pass its checks and reach the service: the others
  // stop at an unknown name, unreadable arguments or a blank query.
  web_->script("/search", fakes::Reply::json(432, {{"detail", {{"error", "no credits"}}}}));
  auto report = research({Turn{{Step::call("c1", "web_browse", "{}", 1), Step::call("c2", "web_search", "not json", 2),
                                Step::call("c3", "web_extract", "{\"urls\":\"https://x\"}", 3),
                                Step::call("c4", "web_search", "{\"query\":\"  \"}", 4),
                                Step::call("c5", "web_search", "{\"query\":\"credits\"}", 5)},
                               {}},
                          Turn{{Step::text("Report despite errors.")}, {}}});
  // Each failure becomes the text of a tool result, so the model can react to it and the run still
  // ends with a report.
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(shown(1, 0), "Error: unknown tool: web_browse");
  EXPECT_EQ(shown(1, 1).rfind("Error: parse web_search args: ", 0), 0u) << shown(1, 1);
  // The arguments are valid JSON here, but urls is a string where a list is expected, and that
  // counts as a parse failure too.
  EXPECT_EQ(shown(1, 2).rfind("Error: parse web_extract args: ", 0), 0u) << shown(1, 2);
  EXPECT_EQ(shown(1, 3), "Error: Validation error: the 'query' parameter is required");
  EXPECT_EQ(shown(1, 4), "Error: API error: Insufficient API credits: please check your Tavily plan");
  auto logs = rec_.logLines();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "warning web_browse failed: unknown tool: web_browse"), logs.end());
}

TEST_F(ResearchRun, FailuresOfTheRun) {
  ResearchTimings idle = fastTimings();
  // Shortened for the stalled model alone, so the other cases cannot run into it on a slow
  // machine.
  idle.idleTimeout = 50ms;
  struct Case {
    const char* name;
    std::vector<Turn> turns;
    std::string query;
    ResearchTimings timings;
    std::string expected;
  };
  // The second and third cases differ in where they fail. Whitespace is an answer, and the run
  // rejects it as an empty report once finished; a turn with no steps is no answer, so the
  // generation itself fails. The blank query needs no turn because it is refused before the model
  // is asked.
  const std::vector<Case> cases = {
      {"blank query", {}, "   ", fastTimings(), "Validation error: the 'query' parameter is required"},
      {"empty report",
       {Turn{{Step::text("  \n ")}, {}}},
       "q",
       fastTimings(),
       "API error: web research returned an empty report"},
      {"model returns nothing",
       {Turn{{}, {}}},
       "q",
       fastTimings(),
       "API error: web research generation failed: empty response from model"},
      {"model refuses",
       {Turn{{}, "provider said no"}},
       "q",
       fastTimings(),
       "API error: web research generation failed: stream request: provider said no"},
      {"idle model",
       {Turn{{Step::stall()}, {}}},
       "q",
       idle,
       "Timeout: Researching turn 1 idle timeout after 50ms: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new model for each case, so turns left over from one script cannot answer the next.
    model_ = std::make_shared<ScriptedModel>();
    auto out = research(c.turns, c.query, std::nullopt, c.timings);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text(), c.expected);
  }
  EXPECT_EQ(ModelResearcher(nullptr, kWebKey, 0).research(Context::background(), "q", std::nullopt, {}).error().text(),
            "Configuration error: researcher model is required");
}

TEST_F(ResearchRun, CompactsWhenTheConversationOutgrowsTheWindow) {
  // A window of 8000 tokens compacts above 6000: the first answer reports 7000. The first search
  // brings 9000 bytes, more than the recent history of 8192 bytes that such a window keeps.
  web_->script(
      "/search",
      fakes::Reply::json(
          200,
          {{"query", "a"},
           {"results",
            {{{"title", "Big"}, {"url", "https://big.example"}, {"content", std::string(9000, 'x')}, {"score", 0.9}}}},
           {"response_time", 0.1}}));
  model_->add(Turn{{Step::call("c1", "web_search", "{\"query\":\"a\"}"), Step::usage(7000)}, {}});
  // Repeats 7000 so that the trigger is passed again now that there is an older turn to cut. After
  // the first answer there was only one turn, which the split refuses.
  model_->add(Turn{{Step::call("c2", "web_search", "{\"query\":\"b\"}"), Step::usage(7000)}, {}});
  model_->add(Turn{{Step::text("condensed notes")}, {}});  // the summariser
  model_->add(Turn{{Step::text("Final report.")}, {}});
  ModelResearcher researcher(model_, kWebKey, 8000, fastTimings());
  auto report = researcher.research(Context::background(), "q", std::nullopt, rec_.reporter());
  ASSERT_TRUE(report) << report.error().text();
  auto requests = model_->requests();
  // Two tool turns, one summary and the final answer. A single summariser request among them shows
  // that the first crossing of the trigger cost none; had it done so, the scripted turns would
  // have been used up in the wrong order.
  ASSERT_EQ(requests.size(), 4u);
  const auto& last = requests[3].messages;
  ASSERT_EQ(last.size(), 4u);  // system, question with notes, the second turn and its results
  EXPECT_EQ(splitResearchQuestionAndNotes(last[1]).notes, "condensed notes");
  auto texts = rec_.progressTexts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(), [](const std::string& t) { return t.starts_with("Compacting"); }),
            2);
}

// ---- the tool and the advisor's delegation --------------------------------------------------

class CannedResearcher : public Researcher {
 public:
  // The answer is stored and returned by copy, so one object can serve several calls, as
  // AdvisorDelegation needs.
  explicit CannedResearcher(Result<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::string> research(const Context&, std::string_view query, const std::optional<std::string>& context,
                               const Reporter&) override {
    // Makes an owned string, because the view is only sure to be valid during the call while the
    // tests read it afterwards.
    queries.emplace_back(query);
    contexts.push_back(context);
    return answer_;
  }
  std::vector<std::string> queries;
  std::vector<std::optional<std::string>> contexts;

 private:
  Result<std::string> answer_;
};

TEST(WebResearchTool, MessagesOfEachOutcome) {
  struct Case {
    const char* name;
    std::optional<Result<std::string>> answer;  // none: no researcher
    std::string query;
    std::string error;    // empty: success
    std::string message;  // empty: no output
    std::string report;
  };
  // A run that was started yields a message even when it fails; a request refused beforehand
  // yields only an error. A plain error gains a kind and a prefix, "API error: web research
  // failed: boom", while one that has a kind passes through unchanged. The query is trimmed in the
  // message.
  const std::vector<Case> cases = {
      {"success", Result<std::string>("# Report"), "  what? ", "", "Research complete for 'what?'", "# Report"},
      {"blank query", Result<std::string>("x"), " \t", "Validation error: the 'query' parameter is required", "", ""},
      {"no researcher", std::nullopt, "q", "Validation error: researcher is required", "", ""},
      {"plain failure", Result<std::string>(fail(Error::plain("boom"))), "q", "API error: web research failed: boom",
       "Research failed for 'q': API error: web research failed: boom", ""},
      {"kinded failure",
       Result<std::string>(fail(Error::kinded(ErrorKind::Timeout, "Researching timed out after 30m0s"))), "q",
       "Timeout: Researching timed out after 30m0s",
       "Research failed for 'q': Timeout: Researching timed out after 30m0s", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built in place only when the case has an answer; otherwise the tool gets a null pointer,
    // which is how a missing researcher is expressed.
    std::optional<CannedResearcher> researcher;
    if (c.answer) researcher.emplace(*c.answer);
    auto outcome = webResearch(Context::background(), researcher ? &*researcher : nullptr, c.query, std::nullopt, {});
    EXPECT_EQ(outcome.error ? outcome.error->text() : "", c.error);
    EXPECT_EQ(outcome.output ? outcome.output->message : "", c.message);
    // A failed run also has an output, and its report must then be empty, not leftover text.
    if (outcome.output) {
      EXPECT_EQ(outcome.output->report, c.report);
    }
  }
}

TEST(WebResearchTool, ReportCutToTheReplyBudget) {
  ASSERT_TRUE(kSmallReplyBudget);
  EXPECT_EQ(fitReportToReply("short", "m"), "short");
  // Each line mixes quotes, a two-byte character and a newline. Their encoded size differs from
  // their length, so a cut based on plain bytes would miss the budget.
  std::string report;
  while (report.size() < 100000) report += "\"quoted\" and é\n";
  const std::string message = "Research complete for 'q'";
  std::string fitted = fitReportToReply(report, message);
  ASSERT_LT(fitted.size(), report.size());
  EXPECT_TRUE(fitted.ends_with("...[truncated]"));
  // The marker is 14 bytes long. What precedes it must be an unaltered beginning of the report,
  // which also rules out a replaced or damaged character at the cut.
  EXPECT_EQ(report.rfind(fitted.substr(0, fitted.size() - 14), 0), 0u);
  // Measures a string as the reply does: first encoded as JSON, then priced by replyCostOfJson, so
  // escapes count toward the budget.
  auto cost = [](const std::string& s) {
    std::string encoded;
    jsontext::appendString(encoded, s);
    return replyCostOfJson(encoded);
  };
  // The message and the report share one budget, which is why fitReportToReply takes the message
  // as well.
  EXPECT_LE(cost(fitted) + cost(message), structuredOutputBudget());
  EXPECT_GT(cost(fitted) + cost(message), structuredOutputBudget() - 64);  // as much as fits
}

TEST(WebResearchTool, AdvisorDelegation) {
  CannedResearcher researcher(Result<std::string>("report"));
  struct Case {
    std::string arguments;
    std::string result;  // text or error text
  };
  const std::vector<Case> cases = {
      {"{\"query\":\" topic \",\"context\":\" recent only \"}", "report"},
      {"{\"query\":\"topic\",\"context\":\"   \"}", "report"},
      {"{\"query\":\"   \"}", "web_research: query is required"},
      {"{\"query\":", "parse web_research args: "},
      {"{\"query\":7}", "parse web_research args: "},
  };
  for (const auto& c : cases) {
    auto out = dispatchWebResearchTool(Context::background(), researcher, c.arguments, {});
    const std::string text = out ? *out : out.error().text();
    // Compares only the beginning, because the parse errors end with details from the JSON parser.
    EXPECT_EQ(text.rfind(c.result, 0), 0u) << c.arguments << " -> " << text;
  }
  // Five calls, but only two entries: a blank query and unreadable arguments are turned away
  // before the researcher runs. Both entries are trimmed, and the context of spaces arrives as
  // none at all.
  EXPECT_EQ(researcher.queries, (std::vector<std::string>{"topic", "topic"}));
  EXPECT_EQ(researcher.contexts, (std::vector<std::optional<std::string>>{std::string("recent only"), std::nullopt}));
}

}  // namespace
}  // namespace quenra::ai::research_tests
