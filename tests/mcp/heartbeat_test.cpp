// Progress heartbeats: a long call of a tool that asks for them, carrying a progress token, sends a
// progress notification whenever nothing else went out for the heartbeat interval; values keep
// increasing alongside the tool's own progress, and nothing follows the answer.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "mcp/server.h"
#include "session_harness.h"
#include "session_messages.h"
#include "session_tools.h"

namespace quenra::mcp {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// The first test drives a ProgressChannel directly and collects what it passes to its callback.
// The second runs four calls at once in a real session, with tools that block on the probe's gate,
// so heartbeats pile up for as long as the test wants. It waits until enough have been seen, opens
// the gate, lets the session end and then checks the order and the values in the recorded output.
TEST(ProgressChannel, ValuesOnlyGoUpAndStopAtFinish) {
  std::vector<Json> sent;
  ProgressChannel channel("tok", [&](Json params) { sent.push_back(std::move(params)); });
  channel.report(3, 10, "three");
  channel.report(3, 10, std::nullopt);  // not above the last: raised just above it
  channel.report(1, std::nullopt, std::nullopt);
  // NAN cannot be ordered against the last value, so it is treated like one that is too low and
  // raised.
  channel.report(NAN, std::nullopt, std::nullopt);
  channel.report(7, 10, std::nullopt);
  channel.finish();
  // Dropped, which is why five entries are expected from six reports.
  channel.report(8, 10, "after the answer");
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], Json({{"progressToken", "tok"}, {"progress", 3.0}, {"total", 10.0}, {"message", "three"}}));
  std::vector<double> values;
  for (const auto& p : sent) values.push_back(p["progress"].get<double>());
  // nextafter gives the closest double above 3, about 4.4e-16 more; its second argument only sets
  // the direction. Each later raise starts from the last value sent, not from the one reported.
  EXPECT_EQ(values[1], std::nextafter(3.0, 4.0));
  EXPECT_EQ(values[2], std::nextafter(values[1], 4.0));
  EXPECT_EQ(values[3], std::nextafter(values[2], 4.0));
  EXPECT_EQ(values[4], 7.0);
  // A total given earlier is not carried over to a report without one.
  EXPECT_FALSE(sent[2].contains("total"));
}

// "wait" (elapsed heartbeats), "wait_quiet" (none) and "steps" (heartbeats continue its own
// progress: 5 of 10, then 5 of 10 again once the gate opens) all wait for the probe's gate.
void addWaitingTools(Server& server, std::shared_ptr<BlockProbe> probe) {
  auto waitGate = [probe](const Context& ctx) {
    ++probe->started;
    // A child of the call's context that also ends when the gate opens, so the tool stops waiting
    // on whichever comes first.
    Context either = ctx.withCancel();
    // The returned handle is kept in a variable so that it lives until wait() is over.
    auto open = probe->gate.onCancel([either] { either.cancel(); });
    either.wait();
  };
  auto done = [] {
    CallToolResult r;
    r.content.push_back(textContent("done"));
    return r;
  };
  auto waiting = [waitGate, done](ToolRequest& req, Json) -> ToolCallOutcome {
    waitGate(req.ctx);
    return done();
  };
  ToolDefinition wait = def("wait", "", "", {}, Json{{"type", "object"}}, std::nullopt);
  wait.heartbeat = ProgressHeartbeat::Elapsed;
  server.addTool(wait, waiting);
  // Same handler as "wait" with the heartbeat setting left alone, so any difference in output
  // comes from the definition.
  server.addTool(def("wait_quiet", "", "", {}, Json{{"type", "object"}}, std::nullopt), waiting);
  ToolDefinition steps = def("steps", "", "", {}, Json{{"type", "object"}}, std::nullopt);
  steps.heartbeat = ProgressHeartbeat::Continue;
  server.addTool(steps, [waitGate, done](ToolRequest& req, Json) -> ToolCallOutcome {
    req.reportProgress(5, 10, "half");
    waitGate(req.ctx);
    // Not above what has gone out by now, so the channel raises it slightly.
    req.reportProgress(5, 10, "again");
    return done();
  });
}

Json token(const char* t) { return Json{{"progressToken", t}}; }

TEST(Heartbeat, LongCallsWithATokenHearFromTheServerAndNothingFollowsTheAnswer) {
  ServerOptions options;
  options.progressHeartbeat = 20ms;
  options.drainGrace = 2s;
  Server server({"test-server", "", "1"}, options);
  auto probe = std::make_shared<BlockProbe>();
  addWaitingTools(server, probe);
  SessionHarness h(server);
  h.start();
  h.send(initialize(0));
  h.send(callTool(1, "wait", Json::object(), token("t1")));
  h.send(callTool(2, "wait_quiet", Json::object(), token("t2")));
  h.send(callTool(3, "wait", Json::object()));  // no token, no heartbeat
  h.send(callTool(4, "steps", Json::object(), token("t4")));
  auto progressOf = [&](const char* t) {
    std::vector<Json> out;
    for (const auto& m : h.messages()) {
      if (m.value("method", "") == "notifications/progress" && m["params"]["progressToken"] == t) out.push_back(m["params"]);
    }
    return out;
  };
  // Polls for at most 2000 x 5ms = 10s. The fourth message for t4 is needed because the first is
  // the tool's own "half", leaving three heartbeats.
  for (int i = 0; i < 2000 && (progressOf("t1").size() < 3 || progressOf("t4").size() < 4); ++i) {
    std::this_thread::sleep_for(5ms);
  }
  // Releases all four calls at once.
  probe->gate.cancel();
  for (int id : {1, 2, 3, 4}) ASSERT_TRUE(h.waitForResponse(id));
  h.endInput();
  ASSERT_TRUE(h.waitResult());

  auto lines = h.messages();
  std::map<std::string, size_t> lastProgress, answerAt;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].value("method", "") == "notifications/progress") {
      lastProgress[lines[i]["params"]["progressToken"].get<std::string>()] = i;
    } else if (lines[i].contains("id") && lines[i].contains("result")) {
      // Turns answer id 1 into "t1", so that answers and progress share the same keys.
      answerAt["t" + dumpJson(lines[i]["id"])] = i;
    }
  }
  EXPECT_LT(lastProgress["t1"], answerAt["t1"]);
  EXPECT_LT(lastProgress["t4"], answerAt["t4"]);
  EXPECT_TRUE(progressOf("t2").empty());
  EXPECT_EQ(lastProgress.size(), 2u);  // t1 and t4 only

  auto beats = progressOf("t1");
  ASSERT_GE(beats.size(), 3u);
  for (size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i]["message"].get<std::string>().rfind("running for ", 0), 0u) << beats[i];
    EXPECT_FALSE(beats[i].contains("total"));
    if (i > 0) {
      EXPECT_GT(beats[i]["progress"].get<double>(), beats[i - 1]["progress"].get<double>());
    }
  }

  auto steps = progressOf("t4");
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(steps.front(), Json({{"progressToken", "t4"}, {"progress", 5.0}, {"total", 10.0}, {"message", "half"}}));
  // The tool's last report closes the list: no heartbeat slips in between it and the answer.
  EXPECT_EQ(steps.back()["message"], "again");
  for (size_t i = 1; i < steps.size(); ++i) {
    EXPECT_GT(steps[i]["progress"].get<double>(), steps[i - 1]["progress"].get<double>());
    EXPECT_EQ(steps[i]["total"], 10.0);
    // Raising 5 by the smallest step adds about 8.9e-16, so heartbeats show life without claiming
    // real progress.
    EXPECT_LT(steps[i]["progress"].get<double>(), 5.001);
  }
}

}  // namespace
}  // namespace quenra::mcp
