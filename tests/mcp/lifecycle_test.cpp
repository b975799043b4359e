// Whole sessions about the life of a session: what may come before initialize, ids still in use,
// JSON-RPC batches, and ending while the client reads nothing.

#include <gtest/gtest.h>

#include "mcp/server.h"
#include "session_harness.h"
#include "session_messages.h"
#include "session_tools.h"

namespace quenra::mcp {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The instructions must be kInstructions, because initializeAnswer puts that text into each
// expected answer to initialize. A test that needs other grace periods changes its own copy, as
// the stop test does with shutdownGrace.
ServerOptions lifecycleOptions() {
  ServerOptions o;
  o.instructions = kInstructions;
  o.drainGrace = 300ms;
  o.shutdownGrace = 5s;
  return o;
}

// The order of the members matters at the end: h is declared last and so destroyed first, and its
// destructor joins the thread inside Server::run while server and probe are still alive.
struct LifecycleSession {
  explicit LifecycleSession(ServerOptions options = lifecycleOptions()) : server(implementation(), options) {
    addSessionTools(server, probe);
  }
  // These three texts must match the serverInfo that initializeAnswer expects.
  static Implementation implementation() { return {"test-server", "Test Server", "9.9.9"}; }
  // Polls for up to 1000 x 5 ms, about five seconds, then wants the exact count, so a surplus call
  // fails too.
  void waitStarted(int calls) {
    for (int i = 0; i < 1000 && probe->started < calls; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(probe->started, calls);
  }

  std::shared_ptr<BlockProbe> probe = std::make_shared<BlockProbe>();
  Server server;
  SessionHarness h{server};
};

// Unlike expectOutput this keeps the order of all lines, so a comparison through it also pins when
// tool answers arrive. Both sides go through it, which leaves layout out of the comparison.
std::vector<std::string> canonicalLines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(canonical(l));
  return out;
}

// Ten messages give nine lines, since the notification gets no answer. Requests 3 and 8 are the
// same apart from the id: refused before initialize, accepted after it. A refused second
// initialize leaves the session usable, as 8 shows.
TEST(Lifecycle, OnlyPingComesBeforeInitializeAndInitializeComesOnce) {
  LifecycleSession s;
  ASSERT_TRUE(s.h.runScript({
      request(1, "tools/list"),
      callTool(2, "echo", {{"text", "early"}}),
      request(3, "logging/setLevel", {{"level", "debug"}}),
      request(4, "server/discover"),  // newer clients probe first and fall back on -32601
      request(5, "ping"),
      initialize(6, "2025-06-18"),
      initialize(7),
      notification("notifications/initialized"),
      request(8, "logging/setLevel", {{"level", "debug"}}),
      initialize(9, "2025-06-18"),
  }));
  expectOutput(s.h.lines(), {
                                notYet(1),
                                notYet(2),
                                notYet(3),
                                error(4, kMethodNotFound, "method not found: server/discover"),
                                result(5, Json::object()),
                                initializeAnswer(6, "2025-06-18"),
                                error(7, kInvalidRequest, "invalid request: the session is already initialized"),
                                result(8, Json::object()),
                                error(9, kInvalidRequest, "invalid request: the session is already initialized"),
                            });
  EXPECT_EQ(s.probe->started, 0);
}

// The block call holds id 1 until the test opens its gate, so the clash does not depend on timing.
TEST(Lifecycle, AnIdInUseByARunningCallIsRefusedAndTheFirstCallStillAnswers) {
  LifecycleSession s;
  auto& h = s.h;
  h.start();
  h.send(initialize(0));
  h.send(callTool(1, "block"));
  s.waitStarted(1);
  h.send(callTool(1, "echo", {{"text", "same id"}}));
  // Only the refusal can satisfy this wait, because the block call cannot answer before its gate
  // opens.
  ASSERT_TRUE(h.waitForResponse(1));
  h.send(callTool("1", "echo", {{"text", "other id type"}}));  // "1" is not 1
  ASSERT_TRUE(h.waitForResponse("1"));
  s.probe->gate.cancel();
  // Waits search the output from its first line, so waitForResponse(1) would now return the old
  // refusal at once. Asking for a result with a given text tells the later answers to id 1 apart.
  auto answers = [](const Json& m, const std::string& text) {
    return m.is_object() && m.contains("result") && m["id"] == 1 && dumpJson(m).find(text) != std::string::npos;
  };
  // This matches the key "cancelled" in the output, whose value is false: opening the gate lets
  // the call finish normally. The wait must come before the id is used again, or the next call
  // could be refused as well.
  ASSERT_TRUE(h.waitFor([&](const Json& m) { return answers(m, "cancelled"); }));
  h.send(callTool(1, "echo", {{"text", "free again"}}));  // the id is free once its call answered
  ASSERT_TRUE(h.waitFor([&](const Json& m) { return answers(m, "free again"); }));
  h.endInput();
  ASSERT_TRUE(h.waitResult());
  // The exact order can be demanded because each step waited for the answer to the one before.
  EXPECT_EQ(canonicalLines(h.lines()),
            canonicalLines({initializeAnswer(0, "2025-11-25"),
                            error(1, kInvalidRequest, "invalid request: id 1 is in use by a call under way"),
                            toolOutput("1", {{"text", "other id type"}}), toolOutput(1, {{"cancelled", false}}),
                            toolOutput(1, {{"text", "free again"}})}));
  EXPECT_EQ(s.probe->finished, 1);
}

// Joins the elements as raw text without parsing them, so entries that are no valid message, such
// as 42, can be put in. A length over 1 means something already follows the bracket and a comma is
// due; no elements give "[]".
std::string batch(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (const auto& e : elements) out += (out.size() > 1 ? "," : "") + e;
  return out + "]";
}

bool isArray(const Json& m) { return m.is_array(); }

// The nine elements of the first batch give seven answers, in the order of the batch: the
// notification and the response with id 99 get none, and 42 gets an error without an id. One bad
// element does not spoil its neighbours.
TEST(Batches, AreAnsweredAsOneArrayWhenTheClientSpeaks20250326) {
  LifecycleSession s;
  auto& h = s.h;
  h.start();
  h.send(initialize(0, "2025-03-26"));
  h.send(notification("notifications/initialized"));
  h.send(batch({request(1, "ping"), notification("notifications/unknown"), callTool(2, "echo", {{"text", "in a batch"}}),
                "42", request(3, "nope"), callTool(4, "nope"), deepRequest(5, 600),
                R"({"jsonrpc":"2.0","id":99,"result":{}})", callTool(6, "add", {{"a", 2}, {"b", 3}})}));
  ASSERT_TRUE(h.waitFor(isArray));
  // Nothing to answer: only notifications and responses.
  h.send(batch({notification("notifications/initialized"), R"({"jsonrpc":"2.0","id":77,"result":{}})"}));
  // An empty batch is answered by a single error object, not by an array.
  h.send(batch({}));
  // This ping marks the end: its answer must be the last line, so a reply to the batch of
  // notifications and responses would show up as an extra line.
  h.send(request("after", "ping"));
  ASSERT_TRUE(h.waitForResponse("after"));
  h.endInput();
  ASSERT_TRUE(h.waitResult());
  EXPECT_EQ(canonicalLines(h.lines()),
            canonicalLines({initializeAnswer(0, "2025-03-26"),
                            batch({result(1, Json::object()), toolOutput(2, {{"text", "in a batch"}}),
                                   noIdError(kInvalidRequest, "invalid request: not a JSON object"),
                                   error(3, kMethodNotFound, "method not found: nope"),
                                   error(4, kInvalidParams, "unknown tool \"nope\""),
                                   error(5, kInvalidRequest, "invalid request: nested deeper than 512 levels"),
                                   toolOutput(6, {{"sum", 5}})}),
                            noIdError(kInvalidRequest, "invalid request: empty batch"), result("after", Json::object())}));
}

// The gate stays shut here, so the array can only be completed by the cancellation. It then holds
// the ping's answer alone, with no entry for call 1.
TEST(Batches, ACancelledCallLeavesItsPlaceEmpty) {
  LifecycleSession s;
  auto& h = s.h;
  h.start();
  h.send(initialize(0, "2025-03-26"));
  h.send(batch({callTool(1, "block"), request(2, "ping")}));
  // The call must be running first, so that the cancellation meets a call under way.
  s.waitStarted(1);
  h.send(notification("notifications/cancelled", {{"requestId", 1}}));
  auto answer = h.waitFor(isArray);
  ASSERT_TRUE(answer);
  EXPECT_EQ(dumpJson(*answer), canonical(batch({result(2, Json::object())})));
}

// The empty version stands for a session that sends no initialize. Even there a batch is refused
// as a whole, although the ping in it would be answered on its own, and the error carries no id.
TEST(Batches, AreRefusedByEveryOtherRevisionAndBeforeInitialize) {
  for (const char* version : {"", "2025-11-25", "2025-06-18", "2024-11-05"}) {
    SCOPED_TRACE(version);
    LifecycleSession s;
    std::vector<std::string> script, expected;
    if (*version) {
      script.push_back(initialize(0, version));
      expected.push_back(initializeAnswer(0, version));
    }
    script.push_back(batch({request(1, "ping")}));
    expected.push_back(noIdError(kInvalidRequest, "invalid request: batches are not supported"));
    ASSERT_TRUE(s.h.runScript(script));
    expectOutput(s.h.lines(), expected);
  }
}

// A client that stopped reading leaves the writes hanging; a stop must still end run().
TEST(Lifecycle, StopEndsRunWhileTheClientReadsNothing) {
  ServerOptions options = lifecycleOptions();
  // Kept far below the ten seconds given to waitResult, so that a slow stop and a hang stay
  // distinguishable.
  options.shutdownGrace = 200ms;
  LifecycleSession s(options);
  auto& h = s.h;
  Context stop = Context::background().withCancel();
  h.start(stop);
  h.send(initialize(0));
  // The answer to initialize has to be out before the output stalls, or it would be the write that
  // hangs.
  ASSERT_TRUE(h.waitForResponse(0));
  h.stallOutput();
  // Sent before the pings, because once a ping's answer hangs nothing after it is read.
  h.send(callTool(1, "block"));
  h.send(request(2, "ping"));  // its answer hangs, and with it the reader
  h.send(request(3, "ping"));
  for (int i = 0; i < 1000 && h.stalledWrites() == 0; ++i) std::this_thread::sleep_for(5ms);
  // Exactly one: the third message waits unread behind the hanging answer, so it adds no second
  // write.
  ASSERT_EQ(h.stalledWrites(), 1);
  s.waitStarted(1);
  stop.cancel();
  auto status = h.waitResult(10s);  // a hang aborts the test
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().is(Sentinel::Canceled)) << status.error().text();
  // The stop has to reach the running call as well, since its gate is not opened here.
  EXPECT_EQ(s.probe->sawCancel, 1);
}

}  // namespace
}  // namespace quenra::mcp
