// Requests the server sends to the client: keep-alive pings and form elicitation, answered (or not)
// by a scripted client.

#include <gtest/gtest.h>

#include "mcp/server.h"
#include "session_harness.h"
#include "session_tools.h"

namespace quenra::mcp {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Each test or table case builds a fresh Session, starts it, sends the client's lines in order and
// then checks the output and the status the session ended with. The server's requests are answered
// by a responder installed before start(), or by the test itself with a line that repeats the
// request's id. A clean ending needs endInput() before waitResult(); the failing keep-alive
// sessions end while the input is still open. Checks made after the end use a 0ms wait, since no
// more output can come.
Json initializeRequest(const Json& capabilities) {
  return {{"jsonrpc", "2.0"},
          {"id", 0},
          {"method", "initialize"},
          {"params",
           {{"protocolVersion", "2025-11-25"},
            {"capabilities", capabilities},
            {"clientInfo", {{"name", "s"}, {"version", "1"}}}}}};
}
const Json kInitialized = {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}};
Json call(const Json& id, const std::string& name) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", name}}}};
}
// The object check comes first because value() throws on other JSON types. A notification has no
// id and a response has no method, so neither passes.
bool isRequest(const Json& m, const std::string& method) {
  return m.is_object() && m.value("method", "") == method && m.contains("id");
}

// The elicitation tests pass 0ms and rely on no ping being sent: one of them counts exactly four
// output lines.
ServerOptions withKeepAlive(std::chrono::milliseconds keepAlive) {
  ServerOptions o;
  o.keepAlive = keepAlive;
  o.drainGrace = 300ms;
  return o;
}

// One server with the session tools and a scripted client.
struct Session {
  // The body runs once all members exist, so the tools are registered after the harness is built
  // but before a test can call start().
  explicit Session(std::chrono::milliseconds keepAlive) : server({"test-server", "", "1"}, withKeepAlive(keepAlive)) {
    addSessionTools(server, probe);
  }
  // Members are built in this order and destroyed in reverse: h is made from a finished server and
  // must go before it.
  std::shared_ptr<BlockProbe> probe = std::make_shared<BlockProbe>();
  Server server;
  SessionHarness h{server};
};

// ---- keep-alive -----------------------------------------------------------------------------

TEST(KeepAlive, ClientThatNeverAnswersEndsTheSession) {
  Session session(200ms);
  auto& h = session.h;
  auto& probe = session.probe;
  // Taken before start(), so the measured time can only be longer than the session's own wait, and
  // the lower bound below holds.
  auto begin = std::chrono::steady_clock::now();
  h.start();
  h.send(initializeRequest(Json::object()));
  h.send(kInitialized);
  h.send(call(1, "block"));
  // the input stays open: only the failed ping may end the session
  auto status = h.waitResult(20s);
  auto took = std::chrono::steady_clock::now() - begin;
  ASSERT_FALSE(status);
  // rfind with position 0 is a prefix test; the reason after the prefix is left open.
  EXPECT_EQ(status.error().text().rfind("keep-alive ping failed: ", 0), 0u) << status.error().text();
  // For a 200ms interval that is 200 + 100 = 300ms; the bound leaves 10ms of slack.
  EXPECT_GE(took, 290ms);  // interval + interval/2
  EXPECT_LT(took, 10s);
  EXPECT_EQ(probe->sawCancel, 1);  // calls under way are stopped
  auto ping = h.waitFor([](const Json& m) { return isRequest(m, "ping"); }, 0ms);
  ASSERT_TRUE(ping);
  // The client's own call also has id 1. The two directions number their requests separately, so
  // this is no clash.
  EXPECT_EQ(dumpJson(*ping), R"({"id":1,"jsonrpc":"2.0","method":"ping","params":{}})");
}

TEST(KeepAlive, AnsweredPingsKeepTheSessionAlive) {
  Session session(200ms);
  auto& h = session.h;
  h.setResponder(answerRequests("ping", Json::object()));
  h.start();
  h.send(initializeRequest(Json::object()));
  h.send(kInitialized);
  std::this_thread::sleep_for(1000ms);  // five intervals
  // Without answers the session would have failed after about 300ms, so one still running at
  // 1000ms shows that the answers count.
  EXPECT_FALSE(h.finished());
  h.send(Json{{"jsonrpc", "2.0"}, {"id", "mine"}, {"method", "ping"}});
  EXPECT_TRUE(h.waitForResponse("mine"));
  h.endInput();
  ASSERT_TRUE(h.waitResult());
  int pings = 0;
  for (const auto& m : h.messages()) pings += isRequest(m, "ping");
  // About five pings fit into 1000ms; asking for three leaves room for a slow machine.
  EXPECT_GE(pings, 3);
}

TEST(KeepAlive, PingsStartOnlyAfterInitialized) {
  Session session(50ms);
  auto& h = session.h;
  h.start();
  h.send(initializeRequest(Json::object()));
  // Six intervals of 50ms pass here. No responder is set, so a ping sent too early would go
  // unanswered and could end the session as well as show up in the output.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(h.finished());
  h.endInput();
  ASSERT_TRUE(h.waitResult());
  for (const auto& m : h.messages()) EXPECT_FALSE(isRequest(m, "ping")) << dumpJson(m);
}

TEST(KeepAlive, PingAnsweredWithAnErrorEndsTheSession) {
  Session session(100ms);
  auto& h = session.h;
  h.setResponder([](const Json& m) -> std::optional<Json> {
    if (!isRequest(m, "ping")) return std::nullopt;
    return Json{{"jsonrpc", "2.0"}, {"id", m["id"]}, {"error", {{"code", -32601}, {"message", "no pings here"}}}};
  });
  h.start();
  h.send(initializeRequest(Json::object()));
  h.send(kInitialized);
  auto status = h.waitResult(20s);
  ASSERT_FALSE(status);
  // An error answer fails the keep-alive just as silence does. The text is built in layers: the
  // keep-alive prefix, the method called, then the client's message and code.
  EXPECT_EQ(status.error().text(), "keep-alive ping failed: calling \"ping\": no pings here (code -32601)");
}

// ---- elicitation ----------------------------------------------------------------------------

struct ElicitCase {
  const char* name;
  Json capabilities;
  std::optional<Json> answer;  // the client's response to elicitation/create: result, or {"error":...}
  Json expected;               // the tools/call result
};

// The tool gives its output twice, as dumped text and as structuredContent, so both are built from
// one object. Without content the key is left out, not set to null.
Json confirmed(const char* action, std::optional<Json> content) {
  Json out = {{"action", action}};
  if (content) out["content"] = *content;
  return {{"content", Json::array({{{"type", "text"}, {"text", dumpJson(out)}}})}, {"structuredContent", out}};
}
// A tool failure is an ordinary result marked isError, not a JSON-RPC error.
Json failed(const std::string& text) {
  return {{"content", Json::array({{{"type", "text"}, {"text", text}}})}, {"isError", true}};
}
// depth counts the arrays: 1 gives [], 3 gives [[[]]]. Values below 1 also give [].
Json nestedArrays(int depth) {
  Json v = Json::array();
  for (int i = 1; i < depth; ++i) v = Json::array({std::move(v)});
  return v;
}

TEST(Elicitation, FormRequestsAndAnswers) {
  const Json form = {{"elicitation", Json::object()}};
  // An empty elicitation object counts as form support, while url alone does not. In the first
  // case the client leaves out note and the expected result has the default "none" filled in; in
  // the second its own "n" stays. nestedArrays(600) goes past the 512-level limit, so that answer
  // fails as an invalid response and not as a schema mismatch.
  const ElicitCase cases[] = {
      {"accept_gets_defaults", form, Json{{"action", "accept"}, {"content", {{"confirm", true}}}},
       confirmed("accept", Json{{"confirm", true}, {"note", "none"}})},
      {"accept_keeps_given_values", form, Json{{"action", "accept"}, {"content", {{"confirm", false}, {"note", "n"}}}},
       confirmed("accept", Json{{"confirm", false}, {"note", "n"}})},
      {"decline", form, Json{{"action", "decline"}}, confirmed("decline", std::nullopt)},
      {"cancel", form, Json{{"action", "cancel"}}, confirmed("cancel", std::nullopt)},
      {"accept_with_wrong_type", form, Json{{"action", "accept"}, {"content", {{"confirm", "yes"}}}},
       failed("elicitation result content does not match requested schema: /confirm: type: \"yes\" has type "
              "\"string\", want \"boolean\"")},
      {"accept_without_content", form, Json{{"action", "accept"}},
       failed("elicitation result content does not match requested schema: /: required: missing properties: "
              "[\"confirm\"]")},
      {"unknown_action_passed_on", form, Json{{"action", "maybe"}}, confirmed("maybe", std::nullopt)},
      {"no_action", form, Json::object(), failed("elicitation result has no action")},
      {"client_error", form, Json{{"error", {{"code", -32600}, {"message", "user closed the dialog"}}}},
       failed("calling \"elicitation/create\": user closed the dialog (code -32600)")},
      {"answer_nested_too_deep", form,
       Json{{"action", "accept"}, {"content", {{"confirm", true}, {"note", nestedArrays(600)}}}},
       failed("calling \"elicitation/create\": invalid response: nested deeper than 512 levels (code -32600)")},
      {"form_mode_declared",
       {{"elicitation", {{"form", Json::object()}}}},
       Json{{"action", "decline"}},
       confirmed("decline", std::nullopt)},
      {"both_modes_declared",
       {{"elicitation", {{"form", Json::object()}, {"url", Json::object()}}}},
       Json{{"action", "decline"}},
       confirmed("decline", std::nullopt)},
      {"only_url_mode",
       {{"elicitation", {{"url", Json::object()}}}},
       std::nullopt,
       failed("client does not support form elicitation")},
      {"no_elicitation",
       {{"sampling", Json::object()}},
       std::nullopt,
       failed("client does not support form elicitation")},
      {"elicitation_not_object",
       {{"elicitation", true}},
       std::nullopt,
       failed("client does not support form elicitation")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session(0ms);
    auto& h = session.h;
    auto answer = c.answer;
    h.setResponder([answer](const Json& m) -> std::optional<Json> {
      if (!isRequest(m, "elicitation/create") || !answer) return std::nullopt;
      Json response = {{"jsonrpc", "2.0"}, {"id", m["id"]}};
      // An "error" key becomes the response's own error member; anything else, even the empty
      // object of no_action, is sent as the result.
      if (answer->contains("error")) {
        response["error"] = (*answer)["error"];
      } else {
        response["result"] = *answer;
      }
      return response;
    });
    h.start();
    h.send(initializeRequest(c.capabilities));
    h.send(kInitialized);
    h.send(call(1, "confirm"));
    auto response = h.waitForResponse(1);
    ASSERT_TRUE(response);
    EXPECT_EQ((*response)["result"], c.expected);
    // The tool answers only once its question is settled, so by the time call 1 is answered a
    // question would already be in the output.
    auto sent = h.waitFor([](const Json& m) { return isRequest(m, "elicitation/create"); }, 0ms);
    if (c.answer) {
      ASSERT_TRUE(sent);
      EXPECT_EQ((*sent)["params"],
                (Json{{"mode", "form"}, {"message", "Proceed?"}, {"requestedSchema", confirmSchema()}}));
    } else {
      EXPECT_FALSE(sent) << "asked a client that cannot answer";
    }
    h.endInput();
    ASSERT_TRUE(h.waitResult());
  }
}

TEST(Elicitation, NothingIsAskedBeforeInitialize) {
  Session session(0ms);
  auto& h = session.h;
  h.start();
  h.send(call(1, "confirm"));
  auto response = h.waitForResponse(1);
  ASSERT_TRUE(response);
  // The refusal is a JSON-RPC error, unlike the isError results of the table above.
  EXPECT_EQ((*response)["error"]["code"], kInvalidRequest);
  h.endInput();
  ASSERT_TRUE(h.waitResult());
  EXPECT_FALSE(h.waitFor([](const Json& m) { return isRequest(m, "elicitation/create"); }, 0ms));
}

TEST(Elicitation, CancellingTheCallAbandonsTheQuestion) {
  Session session(0ms);
  auto& h = session.h;
  h.start();
  h.send(initializeRequest({{"elicitation", Json::object()}}));
  h.send(call(1, "confirm"));
  // No responder is set, so the question stays open until the test itself sends something.
  auto asked = h.waitFor([](const Json& m) { return isRequest(m, "elicitation/create"); });
  ASSERT_TRUE(asked);
  h.send(Json{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
  // This ping follows the cancellation, so its answer shows the session has read past it before
  // the late answer goes out.
  h.send(Json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}});
  ASSERT_TRUE(h.waitForResponse(2));
  // a late answer to the abandoned question is dropped quietly
  h.send(Json{{"jsonrpc", "2.0"}, {"id", (*asked)["id"]}, {"result", {{"action", "accept"}}}});
  // The same check again: an answer here means the late response did not stop the session.
  h.send(Json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "ping"}});
  ASSERT_TRUE(h.waitForResponse(3));
  h.endInput();
  ASSERT_TRUE(h.waitResult());
  // A cancelled call gets no answer at all, neither a result nor an error.
  EXPECT_FALSE(h.waitForResponse(1, 0ms));
  EXPECT_EQ(h.lines().size(), 4u);  // the initialize answer, the question and the two pings
}

TEST(Elicitation, EndOfInputFailsAWaitingQuestion) {
  Session session(0ms);
  auto& h = session.h;
  h.start();
  h.send(initializeRequest({{"elicitation", Json::object()}}));
  h.send(call(1, "confirm"));
  ASSERT_TRUE(h.waitFor([](const Json& m) { return isRequest(m, "elicitation/create"); }));
  h.endInput();
  ASSERT_TRUE(h.waitResult());
  auto response = h.waitForResponse(1, 0ms);
  // The waiting call is still answered, as a tool error, and the session itself ends without one.
  ASSERT_TRUE(response);
  EXPECT_EQ((*response)["result"]["isError"], true);
}

}  // namespace
}  // namespace quenra::mcp
