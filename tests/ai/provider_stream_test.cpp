// The three model clients against local fakes of their providers: the same scripted turns, each
// rendered in the provider's own event shapes, and the requests checked as the provider would.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ai/concat.h"
#include "ai/conversation_json.h"
#include "ai/model_factory.h"
#include "ai/provider_clients.h"
#include "fakes/fake_models.h"

namespace quenra::ai {
namespace {

using fakes::FakeModelService;
using fakes::ModelProvider;
using nlohmann::json;
using namespace std::chrono_literals;

// Shared by the fake, which checks it, and the clients. Several tests search URLs and errors for
// this text, so it has to be distinctive enough not to turn up there by chance.
const std::string kKey = "sk-test-key-0123456789";
const std::string kModel = "model-under-test";
// Generous: only a client that never lets go would miss it.
constexpr auto kCloseWait = 10s;

// `started` tells the two failures apart: false when stream() itself was refused, true when the
// stream opened and a recv() failed later. In the second case the chunks received before the error
// are kept beside it.
struct Turn {
  std::vector<Message> chunks;
  std::string error;  // of the start or of a recv
  bool started = false;
};

// Reads until the stream ends. recv() has three outcomes: an error, an empty optional for the
// clean end, and a chunk. Error and end both stop the loop, and just the error leaves a text
// behind.
Turn collect(ChunkStream& stream) {
  Turn out;
  out.started = true;
  for (;;) {
    auto next = stream.recv();
    if (!next) {
      out.error = next.error().text();
      return out;
    }
    if (!*next) return out;
    out.chunks.push_back(std::move(**next));
  }
}

// Joins the answer text of a message and skips reasoning, calls and other blocks. An empty result
// therefore also marks a chunk that carries just metadata or the opening of a block.
std::string generatedText(const Message& m) {
  std::string text;
  for (const auto& b : m.blocks) {
    if (const auto* t = b.as<AssistantGenText>()) text += t->text;
  }
  return text;
}

// Returns pointers into `m`, which has to stay alive and unchanged while they are used. The tests
// below keep the merged message in a named variable for that reason.
template <class T>
std::vector<const T*> blocksOf(const Message& m) {
  std::vector<const T*> out;
  for (const auto& b : m.blocks) {
    if (const auto* x = b.as<T>()) out.push_back(x);
  }
  return out;
}

// The schema is given once here and compared with the sent body as a whole, so a client that
// rewrote or trimmed it on the way would be noticed.
ToolInfo searchTool() {
  return ToolInfo{"web_search", "Search the web for information.",
                  json{{"type", "object"},
                       {"properties",
                        {{"query", {{"type", "string"}, {"description", "Search query string"}}},
                         {"max_results", {{"type", "integer"}}}}},
                       {"required", {"query"}}}};
}

// The tests on this fixture run once for each provider in the suite at the end. Each run gets its
// own fake service and client, so scripted replies and recorded requests don't leak from one test
// to the next.
class ProviderStream : public ::testing::TestWithParam<ModelProvider> {
 protected:
  void SetUp() override {
    // The fake has to come first, because makeModel() asks it for the base URL.
    fake_ = std::make_unique<FakeModelService>(GetParam(), kKey, kModel);
    model_ = makeModel(kKey);
  }

  std::string provider() const { return std::string(fakes::modelProviderName(GetParam())); }

  // Uses EXPECT and returns null on failure, because an ASSERT can't be used in a function that
  // returns a value. Tests call it again to replace the client, for instance with one that has
  // another key.
  std::shared_ptr<AgenticModel> makeModel(const std::string& key) {
    auto made = newAgenticModel(Context::background(), provider(), kModel, key, fake_->baseUrl());
    EXPECT_TRUE(made) << made.error().text();
    return made ? *made : nullptr;
  }

  // Plays one whole turn on the shared client. A refused start becomes a Turn with `started`
  // false, so tests can compare `error` the same way whether the failure came at the start or
  // later. Streams are local to the call, which lets several threads use it at once.
  Turn run(const std::vector<Message>& messages, const ModelOptions& options = {},
           const Context& ctx = Context::background()) {
    auto stream = model_->stream(ctx, messages, options);
    if (!stream) return Turn{{}, stream.error().text(), false};
    return collect(**stream);
  }

  // For turns that should succeed: an error is reported here, with its text. If merging fails as
  // well, an empty message is returned so that the test goes on to its own checks without reading
  // a missing value.
  Message merged(const Turn& turn) {
    EXPECT_EQ(turn.error, "");
    auto m = concatMessageChunks(turn.chunks);
    EXPECT_TRUE(m) << m.error().text();
    return m ? *m : Message{};
  }

  // Parses the latest request without exceptions: invalid JSON gives a discarded value and no
  // request gives null. A comparison then fails normally instead of ending the test with a parse
  // error.
  json lastBody() const {
    auto requests = fake_->server().requests();
    return requests.empty() ? json() : json::parse(requests.back().body, nullptr, false);
  }

  // Events before the first one that carries answer text, in the fake's rendering.
  int eventsBeforeText() const {
    // Added to the number of text pieces wanted, this places a fault in the fake's stream. To
    // break off after two pieces, Anthropic needs 2 + 2 = 4 events, OpenAI 4 + 2 = 6 and Gemini 0
    // + 2 = 2. A change in what the fake sends before the text has to be repeated here.
    switch (GetParam()) {
      case ModelProvider::Anthropic: return 2;  // message_start, content_block_start
      case ModelProvider::OpenAI: return 4;     // created, in_progress, item added, part added
      case ModelProvider::Gemini: return 0;
    }
    return 0;
  }

  // Declared before the model so that it is destroyed after it: the client goes away while its
  // service still exists.
  std::unique_ptr<FakeModelService> fake_;
  std::shared_ptr<AgenticModel> model_;
};

// The system message shows up in a different place for each provider: in "system" for Anthropic,
// in "systemInstruction" for Gemini, and as the first item of "input" for OpenAI. This shifts the
// positions used when later tests look into a body.
const std::vector<Message> kQuestion = {systemMessage("Be brief."), userMessage("Say hello")};

// Covers both directions of the simplest turn. The answer must arrive in the four pieces that were
// sent, with keep-alives adding no text of their own, and the request must have the provider's own
// form with the defaults that apply when no options are given.
TEST_P(ProviderStream, TextAnswerArrivesChunkByChunk) {
  fake_->script({{"output", {{{"text", "Hello, streaming world"}}}}, {"pieces", 4}, {"keep_alives", true}});
  Turn turn = run(kQuestion);
  ASSERT_EQ(turn.error, "");
  int textChunks = 0;
  // Counting is limited to chunks with text, because openings, usage and stop reasons arrive as
  // chunks too and their number differs by provider.
  for (const auto& c : turn.chunks) textChunks += generatedText(c).empty() ? 0 : 1;
  EXPECT_EQ(textChunks, 4);
  EXPECT_EQ(generatedText(merged(turn)), "Hello, streaming world");

  auto request = fake_->server().requests().back();
  EXPECT_EQ(request.target.find(kKey), std::string::npos) << "the key never travels in the URL";
  json body = json::parse(request.body);
  switch (GetParam()) {
    // The key goes in its own header, and the output limit, thinking and effort below are sent
    // although the caller set none of them. Changing a default in the client means changing it
    // here.
    case ModelProvider::Anthropic:
      EXPECT_EQ(request.header("x-api-key"), kKey);
      EXPECT_EQ(body["model"], kModel);
      EXPECT_EQ(body["max_tokens"], 32768);
      EXPECT_EQ(body["thinking"], (json{{"type", "adaptive"}, {"display", "summarized"}}));
      EXPECT_EQ(body["output_config"], (json{{"effort", "max"}}));
      EXPECT_EQ(body["system"], (json::array({{{"type", "text"}, {"text", "Be brief."}}})));
      EXPECT_EQ(body["messages"],
                (json::array({{{"role", "user"}, {"content", {{{"type", "text"}, {"text", "Say hello"}}}}}})));
      EXPECT_FALSE(body.contains("tools"));
      break;
    // With "store" false the service keeps no reasoning for later turns, so the encrypted content
    // asked for in "include" is what the next request has to send back.
    // SecondTurnSendsBackCallResultAndReasoning follows that path.
    case ModelProvider::OpenAI:
      EXPECT_EQ(request.header("Authorization"), "Bearer " + kKey);
      EXPECT_EQ(body["model"], kModel);
      EXPECT_EQ(body["reasoning"], (json{{"effort", "high"}, {"summary", "auto"}}));
      EXPECT_EQ(body["include"], (json::array({"reasoning.encrypted_content"})));
      EXPECT_EQ(body["store"], false);
      EXPECT_EQ(body["input"], (json::array({{{"type", "message"},
                                              {"role", "system"},
                                              {"content", {{{"type", "input_text"}, {"text", "Be brief."}}}}},
                                             {{"type", "message"},
                                              {"role", "user"},
                                              {"content", {{{"type", "input_text"}, {"text", "Say hello"}}}}}})));
      EXPECT_FALSE(body.contains("tools"));
      break;
    // Gemini takes the model name from the path, so the target is compared in full; "alt=sse"
    // there asks for an event stream. The comparison also confirms that no key is added to the
    // query.
    case ModelProvider::Gemini:
      EXPECT_EQ(request.header("x-goog-api-key"), kKey);
      EXPECT_EQ(request.target, "/v1beta/models/" + kModel + ":streamGenerateContent?alt=sse");
      EXPECT_EQ(body["generationConfig"], (json{{"thinkingConfig", {{"thinkingLevel", "HIGH"}}}}));
      EXPECT_EQ(body["systemInstruction"], (json{{"parts", {{{"text", "Be brief."}}}}}));
      EXPECT_EQ(body["contents"], (json::array({{{"role", "user"}, {"parts", {{{"text", "Say hello"}}}}}})));
      EXPECT_FALSE(body.contains("tools"));
      break;
  }
}

// The arguments are cut into five pieces that aren't valid JSON by themselves. The test follows
// them through merging and then checks how the tool was described in the request.
TEST_P(ProviderStream, ToolCallWithArgumentsInPieces) {
  const std::string args = R"({"query":"Go 1.25 release notes","max_results":3})";
  fake_->script(
      {{"output", {{{"text", "Let me look."}}, {{"tool_call", {{"name", "web_search"}, {"arguments", args}}}}}},
       {"pieces", 5}});
  Turn turn = run(kQuestion, ModelOptions{{searchTool()}, std::nullopt});
  Message answer = merged(turn);
  auto calls = blocksOf<FunctionToolCall>(answer);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]->name, "web_search");
  // The id must be present for all three, even where the provider didn't send one, because the
  // tool result is tied to its call by it.
  EXPECT_FALSE(calls[0]->callId.empty());
  // Compared as parsed JSON because Gemini delivers the arguments as an object, which the client
  // has to write out as text; spacing and key order may then differ. The exact text is checked
  // below for the two providers that send a string.
  EXPECT_EQ(json::parse(calls[0]->arguments), json::parse(args));
  EXPECT_EQ(generatedText(answer), "Let me look.");
  EXPECT_EQ(answer.blocks.front().type(), "assistant_gen_text");

  int callChunks = 0;
  // Counts the chunks with a call block before merging. For Anthropic and OpenAI that is 1 for the
  // id and name plus 5 for the arguments, 6 in all. Fewer would mean that the client held pieces
  // back.
  for (const auto& c : turn.chunks) callChunks += blocksOf<FunctionToolCall>(c).empty() ? 0 : 1;
  json tools = lastBody()["tools"];
  switch (GetParam()) {
    case ModelProvider::Anthropic:
    case ModelProvider::OpenAI:
      EXPECT_EQ(calls[0]->arguments, args) << "the pieces joined exactly";
      EXPECT_EQ(callChunks, 6) << "the call announced, then five argument pieces";
      break;
    case ModelProvider::Gemini: EXPECT_EQ(callChunks, 1) << "Gemini sends a call whole"; break;
  }
  json schema = searchTool().parameters;
  switch (GetParam()) {
    case ModelProvider::Anthropic:
      EXPECT_EQ(tools, (json::array({{{"name", "web_search"},
                                      {"description", "Search the web for information."},
                                      {"input_schema", schema}}})));
      break;
    case ModelProvider::OpenAI:
      EXPECT_EQ(tools, (json::array({{{"type", "function"},
                                      {"name", "web_search"},
                                      {"description", "Search the web for information."},
                                      {"parameters", schema},
                                      {"strict", false}}})));
      break;
    // All declarations share one entry of the "tools" array, while the other two providers get an
    // entry per tool.
    case ModelProvider::Gemini:
      EXPECT_EQ(tools, (json::array({{{"functionDeclarations",
                                       {{{"name", "web_search"},
                                         {"description", "Search the web for information."},
                                         {"parameters", schema}}}}}})));
      break;
  }
}

// One scripted reasoning block holds a text, a signature and a summary, and each provider's format
// carries a different part of it. The expected values show how they map to the same Reasoning
// type, and which field stays empty.
TEST_P(ProviderStream, ReasoningThenText) {
  fake_->script({{"output",
                  {{{"reasoning", "Let me think it through."}, {"signature", "sig-XYZ"}, {"summary", {"**Planning**"}}},
                   {{"text", "The answer is 42."}}}},
                 {"pieces", 3},
                 {"thought_parts", true}});
  Message answer = merged(run(kQuestion));
  // Exactly two blocks: the three pieces of each are joined, and reasoning isn't merged into the
  // answer although both are text for Anthropic and Gemini.
  ASSERT_EQ(answer.blocks.size(), 2u);
  const auto* reasoning = answer.blocks[0].as<Reasoning>();
  const auto* text = answer.blocks[1].as<AssistantGenText>();
  ASSERT_NE(reasoning, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "The answer is 42.");
  switch (GetParam()) {
    case ModelProvider::Anthropic:
      EXPECT_EQ(*reasoning,
                (Reasoning{"Let me think it through.", "sig-XYZ", {}, json{{"anthropic", json::object()}}}));
      break;
    // The scripted text is not expected, only the summary. The encrypted content takes the place
    // of the signature, and the item's id is kept in the extensions because it has to be sent back
    // with it.
    case ModelProvider::OpenAI:
      EXPECT_EQ(*reasoning, (Reasoning{"", "sig-XYZ", {{"**Planning**"}}, json{{"openai", {{"id", "rs_fake_1_0"}}}}}));
      break;
    case ModelProvider::Gemini:
      // Thought parts carry no signature; the answer's last part does.
      EXPECT_EQ(*reasoning, (Reasoning{"Let me think it through.", "", {}, json{{"gemini", json::object()}}}));
      // The signature sits on the answer text instead, so it must travel in that block's
      // extensions or the next turn would go out without it.
      EXPECT_EQ(text->extensions, (json{{"gemini", {{"thought_signature", "sig-XYZ"}}}}));
      break;
  }
}

// Input 120 and output 30 give 150. For Gemini the 5 thought tokens are added to the output and
// the total, giving 35 and 155, so that output means the same for the three providers: everything
// the model generated.
TEST_P(ProviderStream, UsageTotals) {
  fake_->script({{"output", {{{"text", "ok"}}}}, {"usage", {{"input", 120}, {"output", 30}}}});
  Message answer = merged(run(kQuestion));
  ASSERT_TRUE(answer.responseMeta);
  ASSERT_TRUE(answer.responseMeta->usage);
  const TokenUsage& usage = *answer.responseMeta->usage;
  EXPECT_EQ(usage.inputTokens, 120);
  // Gemini counts its thoughts (5 in the fake) apart from the answer.
  const int64_t thoughts = GetParam() == ModelProvider::Gemini ? 5 : 0;
  EXPECT_EQ(usage.outputTokens, 30 + thoughts);
  EXPECT_EQ(usage.totalTokens, 150 + thoughts);
  // Besides the common counts, the provider's own metadata must be there under its own name. The
  // content isn't fixed, just that it isn't null.
  EXPECT_FALSE(providerExtension(answer.responseMeta->extensions, GetParam() == ModelProvider::OpenAI   ? "openai"
                                                                  : GetParam() == ModelProvider::Gemini ? "gemini"
                                                                                                        : "anthropic")
                   .is_null());
}

// The fake puts the key into its error message, as a service that echoes the request might. The
// expected text has "[redacted]" in that place and keeps the rest, so the error stays useful
// without giving the key away.
TEST_P(ProviderStream, ErrorStatusNamesProviderAndStatus) {
  fake_->script({{"status", 429}, {"error", {{"message", "slow down, " + kKey}}}});
  Turn turn = run(kQuestion);
  EXPECT_FALSE(turn.started) << "a refused request fails at once";
  // The common form is the provider, the status, the provider's own error code and its message.
  // The code comes from a different field or wording for each, hence three full texts.
  const std::map<ModelProvider, std::string> expected = {
      {ModelProvider::Anthropic,
       "API error: anthropic API error (status 429): rate_limit_error: slow down, [redacted]"},
      {ModelProvider::OpenAI, "API error: openai API error (status 429): rate_limit_exceeded: slow down, [redacted]"},
      {ModelProvider::Gemini, "API error: gemini API error (status 429): RESOURCE_EXHAUSTED: slow down, [redacted]"},
  };
  EXPECT_EQ(turn.error, expected.at(GetParam()));
}

// Replaces the fixture's client by one whose key the fake refuses. Gemini answers a bad key with
// status 400 where the others use 401, so callers can't rely on 401 alone. The texts are compared
// whole, which leaves no room for the key.
TEST_P(ProviderStream, WrongKeyIsRefusedWithoutShowingIt) {
  model_ = makeModel("wrong-key-abcdef");
  Turn turn = run(kQuestion);
  const std::map<ModelProvider, std::string> expected = {
      {ModelProvider::Anthropic,
       "API error: anthropic API error (status 401): authentication_error: invalid x-api-key"},
      {ModelProvider::OpenAI,
       "API error: openai API error (status 401): invalid_api_key: Incorrect API key provided. You can find your API "
       "key at https://platform.openai.com/account/api-keys."},
      {ModelProvider::Gemini,
       "API error: gemini API error (status 400): INVALID_ARGUMENT: API key not valid. Please pass a valid API key."},
  };
  EXPECT_EQ(turn.error, expected.at(GetParam()));
}

// A stream can fail after it has begun with status 200, by an event that carries an error. The
// text before it must still reach the caller, and the error must be named as a stream error, not
// as a refused request.
TEST_P(ProviderStream, ErrorEventMidStream) {
  for (std::string form : {"", "flat", "bare"}) {
    // The empty form is run for all three providers. "flat" exists for OpenAI alone and "bare" for
    // Gemini alone, so other pairings are skipped; Anthropic runs the loop once.
    if ((form == "flat" && GetParam() != ModelProvider::OpenAI) ||
        (form == "bare" && GetParam() != ModelProvider::Gemini)) {
      continue;
    }
    SCOPED_TRACE("error form " + form);
    // The answer is cut in three and the error follows the second piece, so "Hello there," has
    // been sent and ", friend" hasn't in full.
    fake_->script({{"output", {{{"text", "Hello there, friend"}}}},
                   {"pieces", 3},
                   {"error_after", eventsBeforeText() + 2},
                   {"error_form", form}});
    Turn turn = run(kQuestion);
    ASSERT_TRUE(turn.started);
    // If no chunk had arrived, merging would fail; the empty message then gives "" and the
    // comparison reports it.
    EXPECT_EQ(generatedText(concatMessageChunks(turn.chunks).value_or(Message{})), "Hello there,")
        << "what came before the error is delivered";
    const std::map<ModelProvider, std::string> expected = {
        {ModelProvider::Anthropic, "API error: anthropic stream error: overloaded_error: Overloaded"},
        {ModelProvider::OpenAI,
         "API error: openai stream error: server_error: The server had an error while processing your request."},
        {ModelProvider::Gemini,
         "API error: gemini stream error: UNAVAILABLE: The model is overloaded. Please try again later."},
    };
    // The forms differ just in how the error is wrapped in the event, so the same text is expected
    // for each of them.
    EXPECT_EQ(turn.error, expected.at(GetParam()));
  }
}

// Here the connection breaks after the first piece without an error event. That may not look like
// a short but complete answer.
TEST_P(ProviderStream, DroppedConnectionMidStream) {
  fake_->script(
      {{"output", {{{"text", "Hello there, friend"}}}}, {"pieces", 3}, {"drop_after", eventsBeforeText() + 1}});
  Turn turn = run(kQuestion);
  ASSERT_TRUE(turn.started);
  // rfind() with position 0 tests for a prefix. What follows it is the transport's own
  // description, which may vary by platform.
  EXPECT_EQ(turn.error.rfind("HTTP error: " + provider() + " stream interrupted: ", 0), 0u) << turn.error;
}

// The fake sends one piece and then stalls with the connection open, so no data will end the wait.
// Closing has to do two things: wake a reader that is blocked in recv(), and let go of the
// connection so that the server sees it end.
TEST_P(ProviderStream, EarlyCloseReleasesTheRequest) {
  fake_->script({{"output", {{{"text", "a b c d"}}}}, {"pieces", 4}, {"stall_after", eventsBeforeText() + 1}});
  auto stream = model_->stream(Context::background(), kQuestion, {});
  ASSERT_TRUE(stream) << stream.error().text();
  std::string first;
  // Skips the chunks without text that some providers send first. When the loop ends, "a" has
  // arrived and the next event is the stall.
  while (first.empty()) {
    auto chunk = (*stream)->recv();
    ASSERT_TRUE(chunk && *chunk);
    first = generatedText(**chunk);
  }
  EXPECT_EQ(first, "a");
  // A reader waits on the stalled stream; closing from here lets it go and drops the connection.
  std::thread reader([&] {
    // Whether this recv() begins before or after the close() is left to the scheduler. Both orders
    // must give an error, the first by being woken and the second by finding the stream closed.
    auto next = (*stream)->recv();
    EXPECT_FALSE(next);
  });
  (*stream)->close();
  // The reader has to be finished before the stream is used from this thread again.
  reader.join();
  EXPECT_TRUE(fake_->server().waitForClosedConnections(1, kCloseWait));
  EXPECT_FALSE((*stream)->recv()) << "a closed stream gives no more chunks";
}

// Cancelling reaches the stream through the context it was started with, without a close(). The
// reader takes what has been sent, then waits in the stall until the cancel ends it.
TEST_P(ProviderStream, CancellingTheContextAbortsTheTransfer) {
  fake_->script({{"output", {{{"text", "a b c d"}}}}, {"pieces", 4}, {"stall_after", eventsBeforeText() + 1}});
  Context ctx = Context::background().withCancel();
  auto stream = model_->stream(ctx, kQuestion, {});
  ASSERT_TRUE(stream) << stream.error().text();
  // Written by the reader and looked at here after join(), which orders the two, so no lock is
  // needed. It stays empty if the stream ends cleanly, and the check below then fails.
  std::optional<Error> failure;
  std::thread reader([&] {
    for (;;) {
      auto next = (*stream)->recv();
      if (!next) {
        failure = next.error();
        return;
      }
      if (!*next) return;
    }
  });
  // Makes sure the server has the request before the cancel, so that the test is about a transfer
  // under way and not about a context that was already cancelled.
  ASSERT_TRUE(fake_->server().waitForRequests(1, kCloseWait));
  ctx.cancel();
  reader.join();
  ASSERT_TRUE(failure) << "a cancelled turn is an error, never a clean end";
  // The kind of error is checked, not its text, because callers have to tell a cancelled turn from
  // a failed one.
  EXPECT_TRUE(failure->is(Sentinel::Canceled)) << failure->text();
  EXPECT_TRUE(fake_->server().waitForClosedConnections(1, kCloseWait));
}

// The fake accepts the request and sends not even the response head, so stream() itself is still
// waiting when the 200 ms are over. The failure therefore belongs to the start, and `started`
// stays false.
TEST_P(ProviderStream, DeadlineWhileWaitingForTheAnswer) {
  fake_->script({{"reply", {{"stall_before_head", true}}}});
  Turn turn = run(kQuestion, {}, Context::background().withTimeout(200ms));
  EXPECT_FALSE(turn.started);
  EXPECT_EQ(turn.error, "HTTP error: " + provider() + " request failed: context deadline exceeded");
}

// Six threads share one client, which must keep the state of a turn in its stream and not in the
// handle. All scripted answers are alike because the order in which the requests arrive isn't
// fixed.
TEST_P(ProviderStream, ConcurrentStreamsOnOneHandle) {
  constexpr int kStreams = 6;
  for (int i = 0; i < kStreams; ++i) fake_->script({{"output", {{{"text", "same answer"}}}}, {"pieces", 3}});
  // Sized before the threads start. Each writes to its own element, and the vector doesn't grow,
  // so no lock is needed.
  std::vector<std::string> texts(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    // `i` is captured by value: the loop changes it while the threads run, and by reference they
    // could write to the wrong element.
    threads.emplace_back([&, i] {
      Turn turn = run({userMessage("question " + std::to_string(i))});
      auto m = concatMessageChunks(turn.chunks);
      // A failed turn leaves its error text here, so the comparison after the join prints the
      // cause. The assertions are made on the main thread.
      texts[i] = turn.error.empty() && m ? generatedText(*m) : turn.error;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& text : texts) EXPECT_EQ(text, "same answer");
}

// Every signature changed, as a tampered or badly stored history would have it.
void tamperSignatures(std::vector<Message>& history) {
  // Reasoning blocks hold the signature in their own field. A Gemini call holds it in its
  // extensions, and the contains() check keeps the [] access from adding a "gemini" entry to calls
  // of other providers.
  for (auto& m : history) {
    for (auto& b : m.blocks) {
      if (auto* r = b.as<Reasoning>()) r->signature += "x";
      if (auto* c = b.as<FunctionToolCall>(); c && c->extensions.contains("gemini")) {
        c->extensions["gemini"]["thought_signature"] = "tampered";
      }
    }
  }
}

// Runs the full cycle of a tool call: the first answer with reasoning, text and a call, the result
// added to the history, a save and load, and the second request built from what was loaded.
// Providers check such a history, so anything lost on the way would have the next turn refused.
TEST_P(ProviderStream, SecondTurnSendsBackCallResultAndReasoning) {
  fake_->script({{"output",
                  {{{"reasoning", "I should search first."}, {"summary", {"**Searching**"}}},
                   {{"text", "Let me look that up."}},
                   {{"tool_call", {{"name", "web_search"}, {"arguments", R"({"query":"Go 1.25"})"}}}}}},
                 {"pieces", 3}});
  const ModelOptions options{{searchTool()}, std::nullopt};
  std::vector<Message> history = {systemMessage("You are a research assistant."),
                                  userMessage("What is new in Go 1.25?")};
  Message first = merged(run(history, options));
  auto calls = blocksOf<FunctionToolCall>(first);
  ASSERT_EQ(calls.size(), 1u);
  const std::string callId = calls[0]->callId;
  history.push_back(first);
  // The result goes in a message of the user role and repeats the id of the call. A different id
  // would leave the call without an answer.
  history.push_back(Message{Role::User, {functionToolResultBlock(callId, "web_search", "## Results")}, std::nullopt});

  // The history goes through its stored form between the turns, as the advisor keeps it.
  auto stored = decodeMessages(encodeMessages(history));
  ASSERT_TRUE(stored) << stored.error().text();
  // Asserted before the second turn, so that a difference found in the body below comes from
  // building the request and not from storing the history.
  ASSERT_EQ(*stored, history);

  fake_->script({{"output", {{{"text", "Go 1.25 adds a new GC."}}}}});
  Message second = merged(run(*stored, options));
  EXPECT_EQ(generatedText(second), "Go 1.25 adds a new GC.");

  // Taken now because the refused turn further down sends another request, which would then be the
  // latest.
  json body = lastBody();
  switch (GetParam()) {
    case ModelProvider::Anthropic: {
      // The signature is compared with the one received in the first turn, not with a literal.
      // Position 1 is the assistant message: the system text isn't part of "messages", so the
      // question is at 0.
      const auto* thinking = blocksOf<Reasoning>(first).at(0);
      EXPECT_EQ(
          body["messages"][1],
          (json{
              {"role", "assistant"},
              {"content",
               {{{"type", "thinking"}, {"thinking", "I should search first."}, {"signature", thinking->signature}},
                {{"type", "text"}, {"text", "Let me look that up."}},
                {{"type", "tool_use"}, {"id", callId}, {"name", "web_search"}, {"input", {{"query", "Go 1.25"}}}}}}}));
      EXPECT_EQ(body["messages"][2], (json{{"role", "user"},
                                           {"content",
                                            {{{"type", "tool_result"},
                                              {"tool_use_id", callId},
                                              {"content", {{{"type", "text"}, {"text", "## Results"}}}}}}}}));
      break;
    }
    // In "input" each block is an item of its own. The system text and the question take 0 and 1,
    // so the one assistant message becomes items 2 to 4, in the order of its blocks, and the tool
    // result is item 5.
    case ModelProvider::OpenAI:
      EXPECT_EQ(body["input"][2], (json{{"type", "reasoning"},
                                        {"id", "rs_fake_1_0"},
                                        {"summary", {{{"type", "summary_text"}, {"text", "**Searching**"}}}},
                                        {"encrypted_content", "gAAAAABfakeFinal1_0"}}))
          << "the complete encrypted content of the done event, not the added event's";
      EXPECT_EQ(body["input"][3], (json{{"type", "message"},
                                        {"role", "assistant"},
                                        {"content", {{{"type", "output_text"}, {"text", "Let me look that up."}}}}}));
      EXPECT_EQ(body["input"][4], (json{{"type", "function_call"},
                                        {"call_id", callId},
                                        {"name", "web_search"},
                                        {"arguments", R"({"query":"Go 1.25"})"}}));
      EXPECT_EQ(body["input"][5],
                (json{{"type", "function_call_output"}, {"call_id", callId}, {"output", "## Results"}}));
      break;
    case ModelProvider::Gemini:
      // No thought part is expected, as the script doesn't turn on "thought_parts". The signature
      // comes back on the same part as the call it arrived with.
      EXPECT_EQ(body["contents"][1],
                (json{{"role", "model"},
                      {"parts",
                       {{{"text", "Let me look that up."}},
                        {{"functionCall", {{"name", "web_search"}, {"args", {{"query", "Go 1.25"}}}}},
                         {"thoughtSignature", "CtwBAdHtimFake1=="}}}}}));
      // The response is matched by name and has no id here, although the call has a non-empty
      // callId. An id that Gemini itself gave is sent, as
      // CallIdsSignaturesAndOtherPartsGoBackAsGiven shows.
      EXPECT_EQ(body["contents"][2],
                (json{{"role", "user"},
                      {"parts",
                       {{{"functionResponse", {{"name", "web_search"}, {"response", {{"output", "## Results"}}}}}}}}}));
      break;
  }

  // The provider notices a history whose signatures were changed.
  tamperSignatures(*stored);
  // The same history with other signatures must be refused. This proves that the fake really
  // checks them, and so that the accepted turn above had sent them unchanged.
  Turn refused = run(*stored, options);
  EXPECT_FALSE(refused.started);
  const std::map<ModelProvider, std::string> expected = {
      {ModelProvider::Anthropic, "invalid signature in thinking block"},
      {ModelProvider::OpenAI, "The encrypted content could not be verified."},
      {ModelProvider::Gemini, "is missing a `thought_signature`."},
  };
  // Searched for instead of compared whole: the status and the telling part of the message are
  // enough, and the prefix is covered by ErrorStatusNamesProviderAndStatus.
  EXPECT_NE(refused.error.find("(status 400)"), std::string::npos) << refused.error;
  EXPECT_NE(refused.error.find(expected.at(GetParam())), std::string::npos) << refused.error;
}

// Sends raw replies that aren't a usable answer. Each has to end in an error that names the
// provider and the cause, and none may yield a chunk or pass for an empty answer.
TEST_P(ProviderStream, BadAnswersEndWithClearErrors) {
  const std::string p = provider();
  const json eventStream = {{"Content-Type", "text/event-stream"}};
  // The broken JSON is framed as each provider frames its events. Gemini sends no event name, so
  // the error can speak just of "an event"; for the other two it quotes the name.
  const std::string badEvent = GetParam() == ModelProvider::Gemini   ? "data: {oops\r\n\r\n"
                               : GetParam() == ModelProvider::OpenAI ? "event: response.created\ndata: {oops\n\n"
                                                                     : "event: message_start\ndata: {oops\n\n";
  const std::string badEventName = GetParam() == ModelProvider::Gemini   ? "an event"
                                   : GetParam() == ModelProvider::OpenAI ? "a \"response.created\" event"
                                                                         : "a \"message_start\" event";
  // Only the beginning of the error is fixed, because the JSON parser's own message follows in one
  // of the rows. The oversized line is padded to 34 MiB, which is 35651584 bytes against the limit
  // of 33554432.
  struct Case {
    const char* name;
    json reply;
    std::string expectedPrefix;
  } cases[] = {
      {"not an event stream",
       {{"status", 200}, {"json", {{"hello", "world"}}}},
       "API error: " + p + " answered with content type \"application/json\" instead of an event stream"},
      {"invalid JSON",
       {{"status", 200}, {"headers", eventStream}, {"body", badEvent}},
       "Decode error: " + p + " stream: invalid JSON in " + badEventName + ": "},
      {"a line over 32 MiB",
       {{"status", 200}, {"headers", eventStream}, {"body", "data: {"}, {"pad_to", 34 << 20}},
       "Decode error: " + p + " stream: event stream line longer than 33554432 bytes"},
      {"an empty stream",
       {{"status", 200}, {"headers", eventStream}, {"body", ""}},
       "API error: " + p + " stream ended before the " + (GetParam() == ModelProvider::OpenAI ? "response" : "answer") +
           " was complete"},
      {"an error status without a JSON body",
       {{"status", 502}, {"body", "<html>Bad gateway</html>"}},
       "API error: " + p + " API error (status 502): <html>Bad gateway</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One reply is scripted for the one request that follows, on the same client throughout. A bad
    // answer must therefore leave the client fit for the next turn.
    fake_->script({{"reply", c.reply}});
    Turn turn = run(kQuestion);
    EXPECT_EQ(turn.error.substr(0, c.expectedPrefix.size()), c.expectedPrefix) << turn.error;
    EXPECT_TRUE(turn.chunks.empty());
  }
}

// Nothing is expected to listen on this local port. Building the model succeeds all the same,
// since the address is just checked for its form, and the failure shows when the turn starts.
TEST_P(ProviderStream, UnreachableEndpoint) {
  auto made = newAgenticModel(Context::background(), provider(), kModel, kKey, "http://127.0.0.1:1");
  ASSERT_TRUE(made);
  model_ = *made;
  Turn turn = run(kQuestion);
  EXPECT_EQ(turn.error.rfind("HTTP error: " + provider() + " request failed: ", 0), 0u) << turn.error;
  // The key is sent in a header and must not slip into the description of the failed request.
  EXPECT_EQ(turn.error.find(kKey), std::string::npos);
}

// The provider's name becomes the end of each test's name, so a failure says which client it
// concerns. Such names have to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Providers, ProviderStream,
                         ::testing::Values(ModelProvider::Anthropic, ModelProvider::OpenAI, ModelProvider::Gemini),
                         [](const auto& info) { return std::string(fakes::modelProviderName(info.param)); });

// ---- provider-specific behaviour ------------------------------------------------------------------

TEST(OpenAICompatible, SameApiAtTheGivenBaseUrl) {
  FakeModelService fake(ModelProvider::OpenAI, kKey);
  // The added slash at the end of the base URL must not change the path that is requested;
  // otherwise the fake wouldn't recognise it.
  auto model = newAgenticModel(Context::background(), "openai-compatible", "local-model", kKey, fake.baseUrl() + "/");
  ASSERT_TRUE(model);
  // Another event-stream content type is read by the standard decoder, keep-alives and all.
  fake.script({{"output", {{{"text", "from a compatible server"}}}},
               {"pieces", 2},
               {"keep_alives", true},
               {"content_type", "Text/Event-Stream; boundary=x"}});
  // Overrides the effort alone. The empty summary means "not set", so the body checked below has
  // "medium" together with the default "auto".
  ModelOptions options;
  options.openAIReasoning = OpenAIReasoningOverride{"medium", ""};
  auto stream = (*model)->stream(Context::background(), {userMessage("hi")}, options);
  ASSERT_TRUE(stream) << stream.error().text();
  Turn turn = collect(**stream);
  // The content type was given in mixed case and with a parameter, and is still accepted as an
  // event stream. Matching the plain string would have ended the turn with the error expected for
  // "application/json" in BadAnswersEndWithClearErrors.
  ASSERT_EQ(turn.error, "");
  EXPECT_EQ(generatedText(*concatMessageChunks(turn.chunks)), "from a compatible server");
  json body = json::parse(fake.server().requests().back().body);
  EXPECT_EQ(body["reasoning"], (json{{"effort", "medium"}, {"summary", "auto"}}));
  EXPECT_EQ(body["model"], "local-model");
}

// An empty key has to leave the header out altogether, not send "Bearer " with nothing after it.
// The fake then answers 401, and the error names "openai-compatible", the provider the caller
// chose, although the client's protocol is OpenAI's.
TEST(OpenAICompatible, NoKeyMeansNoAuthorizationHeader) {
  FakeModelService fake(ModelProvider::OpenAI, kKey);
  auto model = newAgenticModel(Context::background(), "openai-compatible", "m", "", fake.baseUrl());
  ASSERT_TRUE(model);
  auto stream = (*model)->stream(Context::background(), {userMessage("hi")}, {});
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().text().rfind("API error: openai-compatible API error (status 401): invalid_api_key: ", 0),
            0u);
  EXPECT_FALSE(fake.server().requests().back().hasHeader("Authorization"));
}

// A redacted thinking block has no readable text and no type of its own in the message model. It
// has to pass through as an OtherBlock and go back unchanged and in its place, since the provider
// expects its thinking blocks as it sent them.
TEST(AnthropicStream, ProviderBlocksAreCarriedAndSentBack) {
  FakeModelService fake(ModelProvider::Anthropic, kKey);
  auto model = *newAgenticModel(Context::background(), "anthropic", "m", kKey, fake.baseUrl());
  const json redacted = {{"type", "redacted_thinking"}, {"data", "EmwKAhgBEgy3va3pzix/LafPsn4a"}};
  // Takes the event name from the data's own "type", so the two can't disagree in the frames
  // below.
  auto frame = [](const json& data) {
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
  };
  std::string body =
      frame({{"type", "message_start"}, {"message", {{"id", "msg_1"}, {"usage", {{"input_tokens", 3}}}}}}) +
      frame({{"type", "content_block_start"}, {"index", 0}, {"content_block", redacted}}) +
      frame({{"type", "content_block_stop"}, {"index", 0}}) +
      frame({{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", "Done."}}}}) +
      frame({{"type", "content_block_stop"}, {"index", 1}}) +
      frame({{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 2}}}}) +
      frame({{"type", "message_stop"}});
  fake.script({{"reply", {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"body", body}}}});
  auto stream = model->stream(Context::background(), {userMessage("hi")}, {});
  ASSERT_TRUE(stream) << stream.error().text();
  Turn turn = collect(**stream);
  ASSERT_EQ(turn.error, "");
  Message answer = *concatMessageChunks(turn.chunks);
  ASSERT_EQ(answer.blocks.size(), 2u);
  ASSERT_NE(answer.blocks[0].as<OtherBlock>(), nullptr);
  // The whole JSON is compared, not just the type: the "data" string is what the provider needs
  // back.
  EXPECT_EQ(answer.blocks[0].as<OtherBlock>()->payload(), redacted);
  // The counts come in separate events: 3 input tokens with message_start and 2 output tokens with
  // message_delta. The total of 5 isn't in the stream, so the client has to add it up.
  EXPECT_EQ(answer.responseMeta->usage, (TokenUsage{3, 2, 5}));

  fake.script({{"output", {{{"text", "again"}}}}});
  auto next = model->stream(Context::background(), {userMessage("hi"), answer, userMessage("more")}, {});
  ASSERT_TRUE(next) << next.error().text();
  json sent = json::parse(fake.server().requests().back().body);
  // The native block stands first and as plain JSON, without any wrapper of the stored form,
  // followed by the text that came after it.
  EXPECT_EQ(sent["messages"][1]["content"], (json::array({redacted, {{"type", "text"}, {"text", "Done."}}})));
}

// A Gemini answer read from the wire as Gemini writes it.
Turn geminiTurn(FakeModelService& fake, AgenticModel& model, const std::vector<json>& chunks,
                const std::vector<Message>& messages) {
  // Gemini's events have no "event:" line and end with CR LF, as written here. The chunks are sent
  // in one body, so they arrive as separate events but need not arrive in separate reads.
  std::string body;
  for (const auto& c : chunks) body += "data: " + c.dump() + "\r\n\r\n";
  fake.script({{"reply", {{"status", 200}, {"headers", {{"Content-Type", "text/event-stream"}}}, {"body", body}}}});
  auto stream = model.stream(Context::background(), messages, {});
  // Same convention as ProviderStream::run(): a refused start is returned as an error with
  // `started` false.
  if (!stream) return Turn{{}, stream.error().text(), false};
  return collect(**stream);
}

// Covers what the scripted answers don't: a call with an id from Gemini, a signature beside it,
// and a part of a kind the client has no type for. All of it has to come back as it was received.
TEST(GeminiStream, CallIdsSignaturesAndOtherPartsGoBackAsGiven) {
  FakeModelService fake(ModelProvider::Gemini, kKey);
  auto model = *newAgenticModel(Context::background(), "gemini", "gemini-x", kKey, fake.baseUrl());
  const json inlineData = {{"inlineData", {{"mimeType", "image/png"}, {"data", "iVBORw0KGgo="}}}};
  const json call = {{"functionCall", {{"id", "fc-1"}, {"name", "lookup"}, {"args", {{"q", 1}}}}},
                     {"thoughtSignature", "S1"}};
  // Wraps parts in the shape of a streamed chunk. Just the last one has a finish reason, which
  // marks the answer as complete.
  auto candidate = [](json parts, bool last) {
    json c = {{"content", {{"parts", std::move(parts)}, {"role", "model"}}}, {"index", 0}};
    if (last) c["finishReason"] = "STOP";
    return json{{"candidates", {c}}};
  };
  // The text is split over two chunks, and the second also holds the image part. "Check" and "ing"
  // belong to one block, and the image must start another although it arrives in the same event.
  Turn turn = geminiTurn(fake, *model,
                         {candidate({{{"text", "Check"}}}, false), candidate({{{"text", "ing"}}, inlineData}, false),
                          candidate({call}, true)},
                         {userMessage("q")});
  ASSERT_EQ(turn.error, "");
  Message answer = *concatMessageChunks(turn.chunks);
  ASSERT_EQ(answer.blocks.size(), 3u);
  EXPECT_EQ(answer.blocks[0].as<AssistantGenText>()->text, "Checking");
  EXPECT_EQ(answer.blocks[1].as<OtherBlock>()->payload(), inlineData);
  // The given id is used as it is; another one would no longer match the id Gemini knows.
  EXPECT_EQ(answer.blocks[2].as<FunctionToolCall>()->callId, "fc-1");

  fake.script({{"output", {{{"text", "done"}}}}});
  std::vector<Message> history = {userMessage("q"), answer,
                                  Message{Role::User, {functionToolResultBlock("fc-1", "lookup", "42")}, std::nullopt}};
  auto next = model->stream(Context::background(), history, {});
  ASSERT_TRUE(next) << next.error().text();
  json sent = json::parse(fake.server().requests().back().body)["contents"];
  // Three parts and not four: the joined text goes back as one part. The call is compared with the
  // JSON that was received, signature included.
  EXPECT_EQ(sent[1]["parts"], (json::array({{{"text", "Checking"}}, inlineData, call})));
  EXPECT_EQ(
      sent[2]["parts"],
      (json::array({{{"functionResponse", {{"id", "fc-1"}, {"name", "lookup"}, {"response", {{"output", "42"}}}}}}})));
}

// Both replies are well-formed and have status 200, yet hold no answer. In the first the candidate
// has no parts and a finish reason other than STOP; in the second there is no candidate at all,
// just the reason the prompt was blocked. The error has to pass that reason on.
TEST(GeminiStream, WithheldAnswerIsAnError) {
  FakeModelService fake(ModelProvider::Gemini, kKey);
  auto model = *newAgenticModel(Context::background(), "gemini", "gemini-x", kKey, fake.baseUrl());
  json withheld = {{"candidates", {{{"content", {{"role", "model"}}}, {"finishReason", "SAFETY"}, {"index", 0}}}}};
  EXPECT_EQ(geminiTurn(fake, *model, {withheld}, {userMessage("q")}).error,
            "API error: gemini gave no answer (finish reason SAFETY)");
  json blocked = {{"promptFeedback", {{"blockReason", "PROHIBITED_CONTENT"}}}};
  EXPECT_EQ(geminiTurn(fake, *model, {blocked}, {userMessage("q")}).error,
            "API error: gemini refused the prompt: PROHIBITED_CONTENT");
}

// A signature means nothing to another provider, so each builder sends back just the reasoning
// marked with its own key in the extensions and skips the rest without leaving an empty item. The
// bodies are built directly, with no service involved.
TEST(RequestBodies, ReasoningGoesBackOnlyToItsOwnProvider) {
  Message mixed{Role::Assistant, {}, std::nullopt};
  mixed.blocks.push_back(ContentBlock{Reasoning{"a", "sig-a", {}, json{{"anthropic", json::object()}}}, {}});
  mixed.blocks.push_back(ContentBlock{Reasoning{"", "enc", {{"s"}}, json{{"openai", {{"id", "rs_1"}}}}}, {}});
  mixed.blocks.push_back(ContentBlock{Reasoning{"g", "gsig", {}, json{{"gemini", json::object()}}}, {}});
  mixed.blocks.push_back(assistantGenTextBlock("text"));
  const std::vector<Message> history = {userMessage("q"), mixed};

  json anthropic = anthropicRequestBody("m", history, {})["messages"][1]["content"];
  EXPECT_EQ(anthropic, (json::array({{{"type", "thinking"}, {"thinking", "a"}, {"signature", "sig-a"}},
                                     {{"type", "text"}, {"text", "text"}}})));
  // Of the four blocks, two are left here. Together with the question that makes three items: the
  // question, the reasoning with its id, and the assistant's text.
  json openai = openAIRequestBody("m", history, {})["input"];
  ASSERT_EQ(openai.size(), 3u);
  EXPECT_EQ(openai[1]["id"], "rs_1");
  EXPECT_EQ(openai[2]["role"], "assistant");
  // The "thought" flag keeps the returned reasoning apart from answer text, and the signature goes
  // on that same part.
  json gemini = geminiRequestBody(history, {})["contents"][1]["parts"];
  EXPECT_EQ(gemini,
            (json::array({{{"text", "g"}, {"thought", true}, {"thoughtSignature", "gsig"}}, {{"text", "text"}}})));
}

// An empty text is dropped, and a message left without blocks is dropped with it: three messages
// become two in each body. An empty tool result is different. It has to stay, because the call
// would otherwise have no answer.
TEST(RequestBodies, EmptyTextsAndMessagesAreLeftOut) {
  Message silentTool{Role::User, {functionToolResultBlock("toolu_1", "f", "")}, std::nullopt};
  Message empty{Role::Assistant, {assistantGenTextBlock("")}, std::nullopt};
  const std::vector<Message> history = {userMessage("q"), empty, silentTool};
  json anthropic = anthropicRequestBody("m", history, {})["messages"];
  ASSERT_EQ(anthropic.size(), 2u);
  // The result block keeps its id but has no "content" key, so no empty text block is sent inside
  // it.
  EXPECT_EQ(anthropic[1]["content"], (json::array({{{"type", "tool_result"}, {"tool_use_id", "toolu_1"}}})));
  EXPECT_EQ(geminiRequestBody(history, {})["contents"].size(), 2u);
  EXPECT_EQ(openAIRequestBody("m", history, {})["input"].size(), 2u);
}

}  // namespace
}  // namespace quenra::ai
