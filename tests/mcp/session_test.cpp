// Whole sessions: a scripted client input through the real line transport into Server::run, and
// everything the server wrote compared line by line.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mcp/server.h"
#include "session_harness.h"
#include "session_messages.h"
#include "session_tools.h"

namespace quenra::mcp {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;


// Drives a Server through scripted sessions and checks the lines it writes: handshake, malformed
// input, tool calls and the ways a session ends. GoogleTest builds a new fixture per test, so a
// test starts with its own probe, server and harness. SetUp registers the session tools before the
// body sends input. Tests that loop over a table build a local Server and SessionHarness per case,
// because state such as the negotiated handshake or log level must not leak into the next case.
// Short scripts go through runScript; tests that depend on timing use start, send,
// waitForResponse, endInput and waitResult in turn.
class SessionTest : public testing::Test {
 protected:
  // Static, so the servers built inside test bodies share these settings with the fixture's
  // server.
  static ServerOptions testOptions() {
    ServerOptions o;
    o.instructions = kInstructions;
    // EndOfInputCancelsCallsThatOutlastTheGrace expects a blocked call to last at least 250 ms, so
    // lowering this value below that breaks it.
    o.drainGrace = 300ms;
    o.shutdownGrace = 5s;
    return o;
  }
  void SetUp() override { addSessionTools(server, probe); }

  // Shared ownership, since the "block" tool's handler keeps its own copy of the pointer inside
  // the server.
  std::shared_ptr<BlockProbe> probe = std::make_shared<BlockProbe>();
  Server server{{"test-server", "Test Server", "9.9.9"}, testOptions()};
  // Declared after the server it is bound to: members are destroyed in reverse order, so the
  // harness goes first.
  SessionHarness harness{server};
};

// ---- handshake -----------------------------------------------------------------------------

TEST_F(SessionTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    // Json rather than a string, so the table can also send null and a number as the version.
    Json requested;
    const char* answered;
  };
  // The first four versions are echoed back. The other four, an unknown older date, an unknown
  // later date, null and 7, are answered with 2025-11-25 instead of an error.
  const Case cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"},
      {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
      {"1999-01-01", "2025-11-25"}, {"2026-12-31", "2025-11-25"},
      {nullptr, "2025-11-25"},      {7, "2025-11-25"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dumpJson(c.requested));
    Server s{{"test-server", "Test Server", "9.9.9"}, testOptions()};
    SessionHarness h{s};
    ASSERT_TRUE(
        h.runScript({initialize(1, c.requested), notification("notifications/initialized"), request(2, "ping")}));
    // The ping answer shows that the session is usable after a fallback version too.
    expectOutput(h.lines(), {initializeAnswer(1, c.answered), result(2, Json::object())});
  }
}

TEST_F(SessionTest, InitializeLeavesOutEmptyTitleAndInstructions) {
  // The empty title and the default options must make both keys vanish from the answer, not appear
  // as empty strings. The tools capability is still announced although no tool was added.
  Server s{{"bare", "", "0.1"}, ServerOptions{}};
  SessionHarness h{s};
  ASSERT_TRUE(h.runScript({initialize("x")}));
  expectOutput(h.lines(), {R"({"id":"x","jsonrpc":"2.0","result":{"capabilities":{"logging":{},"tools":{}},
      "protocolVersion":"2025-11-25","serverInfo":{"name":"bare","version":"0.1"}}})"});
}

TEST_F(SessionTest, ToolsListIsSortedByNameWithAnnotations) {
  Server s{{"test-server", "Test Server", "9.9.9"}, testOptions()};
  Json schema = {{"type", "object"}};
  auto noop = [](ToolRequest&, Json) -> ToolCallOutcome { return CallToolResult{}; };
  // The hints are positional: read-only, destructive, idempotent, open-world. Read-only and
  // idempotent are written when true, so "Upper" shows neither. Destructive and open-world are
  // written whenever they hold a value, so "zeta" shows both as false, while "alpha_2" leaves them
  // unset and shows neither.
  s.addTool(def("zeta", "Zeta", "Last", ToolAnnotations{true, false, true, false}, schema, std::nullopt), noop);
  s.addTool(def("Upper", "", "", ToolAnnotations{false, true, false, true}, schema, Json{{"type", "object"}}), noop);
  s.addTool(def("alpha", "Alpha", "First", {}, schema, std::nullopt), noop);
  s.addTool(def("alpha_2", "", "replaced", {}, schema, std::nullopt), noop);
  // Adding a name a second time replaces the first definition: the list holds one "alpha_2",
  // described as "Second".
  s.addTool(def("alpha_2", "", "Second", ToolAnnotations{true, std::nullopt, false, std::nullopt}, schema, std::nullopt),
            noop);
  SessionHarness h{s};
  // The third request carries a cursor the server did not hand out; it gets the full list again
  // rather than an error.
  ASSERT_TRUE(h.runScript({initialize(1), request(2, "tools/list"), request(3, "tools/list", Json{{"cursor", "x"}})}));
  // The order is by character code, so the capital in "Upper" puts it ahead of "alpha", although
  // it was added after "zeta". A tool without annotations, such as "alpha", has no annotations
  // key.
  std::string list = R"({"tools":[
      {"annotations":{"destructiveHint":true,"openWorldHint":true},"inputSchema":{"type":"object"},"name":"Upper",
       "outputSchema":{"type":"object"}},
      {"description":"First","inputSchema":{"type":"object"},"name":"alpha","title":"Alpha"},
      {"annotations":{"readOnlyHint":true},"description":"Second","inputSchema":{"type":"object"},"name":"alpha_2"},
      {"annotations":{"destructiveHint":false,"idempotentHint":true,"openWorldHint":false,"readOnlyHint":true},
       "description":"Last","inputSchema":{"type":"object"},"name":"zeta","title":"Zeta"}]})";
  expectOutput(h.lines(),
               {initializeAnswer(1, "2025-11-25"), result(2, Json::parse(list)), result(3, Json::parse(list))});
}

TEST_F(SessionTest, PingIsAnsweredBeforeAndAfterInitialize) {
  // Covers ping with absent, empty and _meta params, and with integer and string ids, which must
  // come back in the same type.
  ASSERT_TRUE(harness.runScript({request(1, "ping"), initialize(2), request("p", "ping", Json::object()),
                                 request(3, "ping", Json{{"_meta", Json::object()}})}));
  expectOutput(harness.lines(), {result(1, Json::object()), initializeAnswer(2, "2025-11-25"),
                                 result("p", Json::object()), result(3, Json::object())});
}

// ---- malformed input and protocol errors ----------------------------------------------------

struct ProtocolErrorCase {
  const char* name;
  std::string input;
  // Empty means that the input gets no answer, as with "deep_notification".
  std::string output;
  std::string outputBeforeInitialize = "";  // when it differs from `output`
};

// Runs each case on two new servers, before and after the handshake. The closing ping with id
// "after" must be answered in both, which proves that the bad line neither ended the session nor
// swallowed the line behind it.
TEST_F(SessionTest, MalformedInputGetsAnErrorAndTheSessionGoesOn) {
  // An error carries the request's id if that is a string or an integer; otherwise noIdError is
  // expected. Several rows fix which fault is reported first: a missing method comes before a null
  // id and before excess depth, and unclosed brackets are a parse error however deep they go. An
  // unknown method gets the same answer before the handshake, while tools/call and
  // logging/setLevel get notYet. Depth is tested on both sides of the limit: kMaxNestingDepth
  // passes and one more fails. The NUL bytes are appended as std::string because a C string would
  // end there.
  const ProtocolErrorCase cases[] = {
      {"not_json", "this is not json", noIdError(kParseError, "parse error: invalid JSON")},
      {"truncated_json", R"({"jsonrpc":"2.0","id":1,"method":"pi)",
       noIdError(kParseError, "parse error: invalid JSON")},
      {"batch", "[" + request(1, "ping") + "]",
       noIdError(kInvalidRequest, "invalid request: batches are not supported")},
      {"empty_batch", "[]", noIdError(kInvalidRequest, "invalid request: empty batch")},
      {"number", "42", noIdError(kInvalidRequest, "invalid request: not a JSON object")},
      {"string", R"("ping")", noIdError(kInvalidRequest, "invalid request: not a JSON object")},
      {"null", "null", noIdError(kInvalidRequest, "invalid request: not a JSON object")},
      {"no_jsonrpc", R"({"id":7,"method":"ping"})",
       error(7, kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"")},
      {"old_jsonrpc", R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
       error("a", kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"")},
      {"no_method", R"({"jsonrpc":"2.0","id":8})", error(8, kInvalidRequest, "invalid request: missing \"method\"")},
      {"method_not_string", R"({"jsonrpc":"2.0","id":9,"method":5})",
       error(9, kInvalidRequest, "invalid request: \"method\" must be a string")},
      {"null_id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       noIdError(kInvalidRequest, "invalid request: \"id\" must be a string or an integer")},
      {"object_id", R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})",
       noIdError(kInvalidRequest, "invalid request: \"id\" must be a string or an integer")},
      {"fractional_id", R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
       noIdError(kInvalidRequest, "invalid request: \"id\" must be a string or an integer")},
      {"null_id_no_method", R"({"jsonrpc":"2.0","id":null})",
       noIdError(kInvalidRequest, "invalid request: missing \"method\"")},
      {"params_array", request(10, "ping", Json::array({1})),
       error(10, kInvalidParams, "invalid params: \"params\" must be an object")},
      {"params_string", request(11, "tools/list", "x"),
       error(11, kInvalidParams, "invalid params: \"params\" must be an object")},
      {"unknown_method", request(12, "server/discover"),
       error(12, kMethodNotFound, "method not found: server/discover")},
      {"unknown_method_string_id", request("r-1", "resources/list"),
       error("r-1", kMethodNotFound, "method not found: resources/list")},
      {"unknown_tool", callTool(13, "nope"), error(13, kInvalidParams, "unknown tool \"nope\""), notYet(13)},
      {"missing_tool_name", request(14, "tools/call", Json{{"arguments", Json::object()}}),
       error(14, kInvalidParams, "invalid params: missing tool name"), notYet(14)},
      {"tool_name_not_string", request(15, "tools/call", Json{{"name", 3}}),
       error(15, kInvalidParams, "invalid params: missing tool name"), notYet(15)},
      {"bad_log_level", request(16, "logging/setLevel", Json{{"level", "loud"}}),
       error(16, kInvalidParams, "invalid params: unknown log level"), notYet(16)},
      {"missing_log_level", request(17, "logging/setLevel", Json::object()),
       error(17, kInvalidParams, "invalid params: unknown log level"), notYet(17)},
      {"log_level_not_string", request(18, "logging/setLevel", Json{{"level", 3}}),
       error(18, kInvalidParams, "invalid params: unknown log level"), notYet(18)},
      {"raw_nul_after_message", request(19, "ping") + std::string(1, '\0') + "x",
       noIdError(kParseError, "parse error: invalid JSON")},
      {"raw_nul_inside_string", R"({"jsonrpc":"2.0","id":20,"method":"pi)" + std::string(1, '\0') + R"(ng"})",
       noIdError(kParseError, "parse error: invalid JSON")},
      {"invalid_utf8_outside_strings", R"({"jsonrpc":"2.0","id":21,"method":"ping"})" "\xff",
       noIdError(kParseError, "parse error: invalid JSON")},
      {"nested_too_deep", deepRequest(22, kMaxNestingDepth + 1),
       error(22, kInvalidRequest, "invalid request: nested deeper than 512 levels")},
      {"nested_150000_levels", deepRequest("deep", 150000),
       error("deep", kInvalidRequest, "invalid request: nested deeper than 512 levels")},
      {"nested_at_the_limit", deepRequest(23, kMaxNestingDepth), result(23, Json::object())},
      {"deep_notification", deepNotification(150000), ""},
      {"deep_without_method", R"({"jsonrpc":"2.0","id":24,"params":{"x":)" + nested(150000) + "}}",
       error(24, kInvalidRequest, "invalid request: missing \"method\"")},
      {"deep_and_unclosed", std::string(150000, '['), noIdError(kParseError, "parse error: invalid JSON")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool initialized : {false, true}) {
      Server s{{"test-server", "Test Server", "9.9.9"}, testOptions()};
      addSessionTools(s, probe);
      SessionHarness h{s};
      std::vector<std::string> script, expected;
      if (initialized) {
        script = {initialize(0), notification("notifications/initialized")};
        expected = {initializeAnswer(0, "2025-11-25")};
      }
      script.push_back(c.input);
      script.push_back(request("after", "ping"));
      // The condition is the whole "initialized or no special output" part. Before the handshake
      // "unknown_tool" therefore expects notYet(13), whereas "not_json" has no special output and
      // expects the same error in both rounds.
      const std::string& output = initialized || c.outputBeforeInitialize.empty() ? c.output : c.outputBeforeInitialize;
      if (!output.empty()) expected.push_back(output);
      expected.push_back(result("after", Json::object()));
      ASSERT_TRUE(h.runScript(script));
      expectOutput(h.lines(), expected);
    }
  }
}

// Without an id a message gets no answer, whatever is wrong with it: sent before the handshake,
// unknown method, unknown tool, array params or a bad log level. Cancelling an unknown request and
// leaving out requestId are silent too, and blank lines are skipped instead of being reported as
// invalid JSON. The two requests with ids are the only lines answered.
TEST_F(SessionTest, NotificationsAreNeverAnswered) {
  ASSERT_TRUE(harness.runScript({
      notification("notifications/initialized"),
      initialize(1),
      notification("notifications/initialized"),
      notification("notifications/unknown"),
      notification("ping"),
      notification("tools/call", Json{{"name", "nope"}}),
      notification("notifications/cancelled", Json{{"requestId", 999}, {"reason", "gone"}}),
      notification("notifications/cancelled"),
      R"({"jsonrpc":"2.0","method":"notifications/unknown","params":[1,2]})",
      R"({"jsonrpc":"2.0","method":"logging/setLevel","params":{"level":"loud"}})",
      "",
      "   ",
      request(2, "ping"),
  }));
  expectOutput(harness.lines(), {initializeAnswer(1, "2025-11-25"), result(2, Json::object())});
}

// A result or error key marks a message as a response, even with a null or absent id. These match
// no request of the server and are dropped, unlike the "no_method" case above, which has neither
// key and gets an error.
TEST_F(SessionTest, StrayResponsesAreIgnored) {
  ASSERT_TRUE(harness.runScript({
      initialize(1),
      R"({"jsonrpc":"2.0","id":41,"result":{}})",
      R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"no"}})",
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})",
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid request"}})",
      request(2, "ping"),
  }));
  expectOutput(harness.lines(), {initializeAnswer(1, "2025-11-25"), result(2, Json::object())});
}

// ---- tool calls -----------------------------------------------------------------------------

TEST_F(SessionTest, ToolCallResults) {
  // Takes the expected text from the decoder itself, fed with the same bad value as the
  // "decode_failure" case, so the test does not depend on its wording.
  auto decodeError = record::fromJson<CountIn>(Json{{"n", "x"}}).error().text();
  struct Case {
    std::string name;
    std::string call;
    std::string answer;
  };
  // A float without a fraction counts as an integer: 5.0 is accepted and 1.5 is refused. 1e300
  // also passes the type check and is stopped by the maximum. 9007199254740993 is 2^53 + 1, which
  // a double cannot hold; a detour through double would lose the last digit of the sum. Property
  // names are case-sensitive, so "Text" is unexpected next to "text".
  const Case cases[] = {
      {"success", callTool(1, "echo", {{"text", "héllo \"q\""}}), toolOutput(1, {{"text", "héllo \"q\""}})},
      {"integer_written_as_float", callTool(2, "add", {{"a", 5.0}, {"b", -2}}), toolOutput(2, {{"sum", 3}})},
      {"large_integers_exact", callTool(3, "add", {{"a", 1}, {"b", 9007199254740993LL}}),
       toolOutput(3, {{"sum", 9007199254740994LL}})},
      {"huge_float_for_integer", callTool(20, "add", {{"a", 1e300}, {"b", 1}}),
       toolText(20, "validating \"arguments\": /a: maximum: 1e+300 exceeds 1000000", true)},
      {"missing_required", callTool(4, "echo", Json::object()),
       toolText(4, "validating \"arguments\": /: required: missing properties: [\"text\"]", true)},
      {"absent_arguments_count_as_empty", callTool(5, "echo"),
       toolText(5, "validating \"arguments\": /: required: missing properties: [\"text\"]", true)},
      {"null_arguments_count_as_empty", callTool(6, "echo", nullptr),
       toolText(6, "validating \"arguments\": /: required: missing properties: [\"text\"]", true)},
      {"wrong_type", callTool(7, "echo", {{"text", 5}}),
       toolText(7, "validating \"arguments\": /text: type: 5 has type \"integer\", want \"string\"", true)},
      {"unknown_property", callTool(8, "echo", {{"text", "a"}, {"Text", "b"}}),
       toolText(8, "validating \"arguments\": /: additionalProperties: unexpected property \"Text\"", true)},
      {"fraction_for_integer", callTool(9, "add", {{"a", 1.5}, {"b", 1}}),
       toolText(9, "validating \"arguments\": /a: type: 1.5 has type \"number\", want \"integer\"", true)},
      {"range", callTool(10, "add", {{"a", 1000001}, {"b", 1}}),
       toolText(10, "validating \"arguments\": /a: maximum: 1000001 exceeds 1000000", true)},
      {"arguments_not_object", callTool(11, "echo", Json::array()),
       toolText(11, "validating \"arguments\": /: type: [] has type \"array\", want \"object\"", true)},
      {"decode_failure", callTool(12, "loose", {{"n", "x"}}), toolText(12, decodeError, true)},
      {"handler_error_has_no_structured_content", callTool(13, "fail"), toolText(13, "Not found: nothing here", true)},
      {"prepared_content_is_kept", callTool(14, "prepared"),
       result(14, {{"content", Json::array({{{"type", "text"}, {"text", "IO error: partly done"}}})},
                   {"isError", true},
                   {"structuredContent", {{"text", "partial"}}}})},
      {"output_schema_failure", callTool(15, "bad_output"),
       error(15, kInternalError, "validating tool output: /text: maxLength: length 8 exceeds 3")},
      {"protocol_error_from_handler", callTool(16, "protocol_error"), error(16, kInvalidParams, "bad thing")},
      {"exception_from_handler", callTool(17, "throws"), error(17, kInternalError, "internal error: boom")},
      {"string_id", callTool("call-a", "echo", {{"text", ""}}), toolOutput("call-a", {{"text", ""}})},
  };
  std::vector<std::string> script = {initialize(0), notification("notifications/initialized")};
  std::vector<std::string> expected = {initializeAnswer(0, "2025-11-25")};
  // A later tool call can be answered before an earlier one, so the ids of the calls are handed to
  // expectOutput along with the lines.
  std::set<Json> ids;
  for (const auto& c : cases) {
    script.push_back(c.call);
    expected.push_back(c.answer);
    ids.insert(Json::parse(c.call)["id"]);
  }
  ASSERT_TRUE(harness.runScript(script));
  expectOutput(harness.lines(), expected, ids);
  auto lines = harness.lines();
  // Looks for each answer again so that a failure names the case. The answer is put in canonical
  // form first, as the recorded lines are compared as text.
  for (const auto& c : cases) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), canonical(c.answer)), lines.end()) << c.name;
  }
}

TEST_F(SessionTest, LogMessagesFollowTheChosenLevel) {
  // An empty logger name leaves the key out, which is what the structured message expects.
  auto message = [](const char* level, const Json& data, const char* logger) {
    Json params = {{"level", level}, {"data", data}};
    if (*logger) params["logger"] = logger;
    return dumpJson(Json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", params}});
  };
  ASSERT_TRUE(harness.runScript({
      initialize(0), callTool(1, "log"),  // no level chosen yet: nothing is sent
  }));
  // The count of 4 shows that the tool did make its log calls; they were dropped because no level
  // had been set.
  expectOutput(harness.lines(), {initializeAnswer(0, "2025-11-25"), toolOutput(1, {{"sent", 4}})}, {1});

  struct Case {
    const char* level;
    std::vector<std::string> messages;
  };
  // The tool sends debug, info, warning, error and one structured error. "notice" lies between
  // info and warning, a level the tool does not use, so it lets through the same messages as
  // "warning". "emergency" lies above error and lets none through.
  const Case cases[] = {
      {"debug",
       {message("debug", "debug message", "demo"), message("info", "info message", "demo"),
        message("warning", "warning message", "demo"), message("error", "error message", "demo"),
        message("error", {{"structured", true}}, "")}},
      {"warning",
       {message("warning", "warning message", "demo"), message("error", "error message", "demo"),
        message("error", {{"structured", true}}, "")}},
      {"notice",
       {message("warning", "warning message", "demo"), message("error", "error message", "demo"),
        message("error", {{"structured", true}}, "")}},
      {"emergency", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    Server s{{"test-server", "Test Server", "9.9.9"}, testOptions()};
    addSessionTools(s, probe);
    SessionHarness h{s};
    h.start();
    h.send(initialize(0));
    h.send(request(1, "logging/setLevel", {{"level", c.level}}));
    h.send(callTool(2, "log"));
    // The input stays open until the call has answered, so the end of the session plays no part in
    // what is logged.
    ASSERT_TRUE(h.waitForResponse(2));
    h.endInput();
    ASSERT_TRUE(h.waitResult());
    std::vector<std::string> expected = {initializeAnswer(0, "2025-11-25"), result(1, Json::object())};
    for (const auto& m : c.messages) expected.push_back(m);
    expected.push_back(toolOutput(2, {{"sent", 4}}));
    // one call: its notifications come in order, before its answer
    EXPECT_EQ(h.lines(), [&] {
      std::vector<std::string> e;
      for (const auto& l : expected) e.push_back(canonical(l));
      return e;
    }());
  }
}

TEST_F(SessionTest, ProgressIsSentOnlyForAProgressToken) {
  // Total and message are left out of the params when absent, not sent as null. The token keeps
  // its type, string or integer.
  auto progress = [](const Json& token, int n, std::optional<int> total, const char* message) {
    Json params = {{"progressToken", token}, {"progress", static_cast<double>(n)}};
    if (total) params["total"] = static_cast<double>(*total);
    if (message) params["message"] = message;
    return dumpJson(Json{{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", params}});
  };
  struct Case {
    const char* name;
    Json meta;
    std::vector<std::string> notifications;
    int sent;
  };
  // With n = 3 the tool reports 1 with the text "first", 2 with nothing extra, and 3 with the
  // total. A null token counts as no token. In the last three cases sent is 0, so the tool itself
  // saw that there was nothing to report to.
  const Case cases[] = {
      {"string_token",
       {{"progressToken", "tok"}},
       {progress("tok", 1, {}, "first"), progress("tok", 2, {}, nullptr), progress("tok", 3, 3, nullptr)},
       3},
      {"integer_token",
       {{"progressToken", 7}},
       {progress(7, 1, {}, "first"), progress(7, 2, {}, nullptr), progress(7, 3, 3, nullptr)},
       3},
      {"no_meta", nullptr, {}, 0},
      {"meta_without_token", Json::object(), {}, 0},
      {"null_token", {{"progressToken", nullptr}}, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server s{{"test-server", "Test Server", "9.9.9"}, testOptions()};
    addSessionTools(s, probe);
    SessionHarness h{s};
    ASSERT_TRUE(h.runScript({initialize(0), callTool(1, "progress", {{"n", 3}}, c.meta)}));
    std::vector<std::string> expected = {canonical(initializeAnswer(0, "2025-11-25"))};
    for (const auto& n : c.notifications) expected.push_back(canonical(n));
    expected.push_back(canonical(toolOutput(1, {{"sent", c.sent}})));
    EXPECT_EQ(h.lines(), expected);
  }
}

TEST_F(SessionTest, SlowCallDelaysNeitherPingsNorOtherCalls) {
  harness.start();
  harness.send(initialize(0));
  // Two calls wait on the probe's gate, so the requests behind them can be answered only if
  // neither call holds up the session.
  harness.send(callTool(1, "block"));
  harness.send(callTool(2, "block"));
  harness.send(request(3, "ping"));
  harness.send(callTool(4, "echo", {{"text", "fast"}}));
  harness.send(request(5, "tools/list"));
  EXPECT_TRUE(harness.waitForResponse(3));
  EXPECT_TRUE(harness.waitForResponse(4));
  EXPECT_TRUE(harness.waitForResponse(5));
  // A wait of 0 ms asks whether the answer is already there. It comes after the other three
  // answers, so a blocked call that had ended early would probably show here.
  EXPECT_FALSE(harness.waitForResponse(1, 0ms));
  EXPECT_FALSE(harness.waitForResponse(2, 0ms));
  probe->gate.cancel();
  EXPECT_TRUE(harness.waitForResponse(1));
  EXPECT_TRUE(harness.waitForResponse(2));
  harness.endInput();
  ASSERT_TRUE(harness.waitResult());
  // Both calls were let go by the gate, not by their request contexts, so neither may count as
  // cancelled.
  EXPECT_EQ(probe->sawCancel, 0);
  EXPECT_EQ(*harness.waitForResponse(1), Json::parse(toolOutput(1, {{"cancelled", false}})));
}

// Cancels one of two blocked calls, then lets the other finish. The cancelled handler still runs
// to its end, but its result must not be written.
TEST_F(SessionTest, CancelledCallGetsNoResponseAndItsContextEnds) {
  harness.start();
  harness.send(initialize(0));
  harness.send(callTool(1, "block"));
  harness.send(callTool("two", "block"));
  harness.send(notification("notifications/cancelled", {{"requestId", 1}, {"reason", "user"}}));
  // a cancellation naming the other id type must not match
  harness.send(notification("notifications/cancelled", {{"requestId", "1"}}));
  harness.send(request(2, "ping"));
  ASSERT_TRUE(harness.waitForResponse(2));
  // The handler notices the cancellation on its own thread, so the test polls for up to 500 × 10
  // ms = 5 s. This has to come before the gate is opened: otherwise call 1 might wake through the
  // gate.
  for (int i = 0; i < 500 && probe->sawCancel == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(probe->sawCancel, 1);
  probe->gate.cancel();  // the other call finishes normally
  ASSERT_TRUE(harness.waitForResponse("two"));
  // One more round trip after both handlers were released, so that a wrong answer to call 1 has
  // time to turn up in the lines checked below.
  harness.send(request(3, "ping"));
  ASSERT_TRUE(harness.waitForResponse(3));
  harness.endInput();
  ASSERT_TRUE(harness.waitResult());
  expectOutput(harness.lines(),
               {initializeAnswer(0, "2025-11-25"), result(2, Json::object()), toolOutput("two", {{"cancelled", false}}),
                result(3, Json::object())},
               {"two"});
  // Two, because the cancelled handler counts as finished as well.
  EXPECT_EQ(probe->finished, 2);
}

// ---- end of the session ---------------------------------------------------------------------

TEST_F(SessionTest, EndOfInputEndsRunCleanlyAndLetsShortCallsAnswer) {
  ASSERT_TRUE(harness.runScript({initialize(0), callTool(1, "echo", {{"text", "last"}})}));
  expectOutput(harness.lines(), {initializeAnswer(0, "2025-11-25"), toolOutput(1, {{"text", "last"}})}, {1});
}

// The gate is not opened here, so the call can end only when the server cancels its context once
// drainGrace has run out.
TEST_F(SessionTest, EndOfInputCancelsCallsThatOutlastTheGrace) {
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(harness.runScript({initialize(0), callTool(1, "block")}));
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(probe->sawCancel, 1);
  // The lower bound leaves 50 ms of slack under the 300 ms drainGrace. The upper bound lies well
  // above drainGrace and shutdownGrace together, 5.3 s.
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
  // the call was cancelled by the server, not by the client, so it still answers
  expectOutput(harness.lines(), {initializeAnswer(0, "2025-11-25"), toolOutput(1, {{"cancelled", true}})}, {1});
}

// A session without a handshake is no error: run succeeds and writes nothing.
TEST_F(SessionTest, EmptyInputEndsRunCleanly) {
  ASSERT_TRUE(harness.runScript({}));
  EXPECT_TRUE(harness.lines().empty());
}

TEST_F(SessionTest, LastLineWithoutLineFeedAndCarriageReturnsAreRead) {
  // Set before start, so that the first read is already limited.
  harness.input().maxChunk = 3;  // framing across many small reads
  harness.start();
  // Written straight to the input because the test sets its own line ends. The second "\r\n" after
  // the first ping forms a blank line, which is skipped, and the last ping has no line feed and is
  // read when the input ends. Three answers are expected.
  harness.input().write(initialize(0) + "\r\n" + request(1, "ping") + "\r\n\r\n" + request(2, "ping"));
  harness.endInput();
  ASSERT_TRUE(harness.waitResult());
  expectOutput(harness.lines(),
               {initializeAnswer(0, "2025-11-25"), result(1, Json::object()), result(2, Json::object())});
}

TEST_F(SessionTest, ClosedOutputEndsRunWhileTheInputStaysOpen) {
  harness.start();
  harness.send(initialize(0));
  // The first answer must have arrived before the output closes; the line count of 1 below relies
  // on it.
  ASSERT_TRUE(harness.waitForResponse(0));
  harness.closeOutput();
  harness.send(request(1, "ping"));  // its answer cannot be written
  // endInput is not called, so the closed output alone has to end run, and it does so without an
  // error.
  ASSERT_TRUE(harness.waitResult(10s));
  EXPECT_EQ(harness.lines().size(), 1u);
}

TEST_F(SessionTest, StopContextEndsRunWithTheCancellationError) {
  Context stop = Context::background().withCancel();
  harness.start(stop);
  harness.send(initialize(0));
  harness.send(callTool(1, "block"));
  ASSERT_TRUE(harness.waitForResponse(0));
  // Waits until the handler is running. A stop that came earlier might find no call to cancel, and
  // sawCancel would stay 0.
  for (int i = 0; i < 500 && probe->started == 0; ++i) std::this_thread::sleep_for(10ms);
  stop.cancel();
  auto status = harness.waitResult(10s);  // the input stays open
  // Unlike the end of input, which gives success, a stop from outside is reported as an error.
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(Sentinel::Canceled)) << status.error().text();
  // Read as soon as run has returned, so the stop must have reached the call's own context by
  // then.
  EXPECT_EQ(probe->sawCancel, 1);
}

}  // namespace
}  // namespace quenra::mcp
