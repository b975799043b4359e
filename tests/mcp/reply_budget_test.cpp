// The reply limit: no answer to a tools/call takes a longer line than the server allows; a result
// over it becomes an error result that says how large it was and what asks for less.

#include <gtest/gtest.h>

#include "mcp/server.h"
#include "session_harness.h"
#include "session_messages.h"
#include "session_tools.h"

namespace quenra::mcp {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;

constexpr size_t kLimit = 4096;

// "big" answers with `n` bytes of text; "big_unhinted" too, but names nothing that asks for less.
void addBigTools(Server& server) {
  auto handler = [](ToolRequest&, Json arguments) -> ToolCallOutcome {
    CallToolResult r;
    r.content.push_back(textContent(std::string(arguments.value("n", size_t{0}), 'x')));
    return r;
  };
  ToolDefinition big = def("big", "", "", {}, Json{{"type", "object"}}, std::nullopt);
  big.smallerResultHint = "n";
  server.addTool(big, handler);
  server.addTool(def("big_unhinted", "", "", {}, Json{{"type", "object"}}, std::nullopt), handler);
}

ServerOptions limitedOptions() {
  ServerOptions o;
  o.instructions = kInstructions;
  o.drainGrace = 2s;
  o.maxReplyBytes = kLimit;
  return o;
}

std::string bigAnswer(const Json& id, size_t n) { return toolText(id, std::string(n, 'x'), false); }

std::string tooLarge(const Json& id, size_t size, const std::string& advice) {
  return toolText(id,
                  "Validation error: the result is too large to send: " + std::to_string(size) +
                      " bytes, over the reply limit of 4096 bytes; " + advice,
                  true);
}

TEST(ReplyBudget, AResultOverTheLimitBecomesAnErrorThatSaysWhatAsksForLess) {
  const size_t fits = kLimit - bigAnswer(3, 0).size();  // this many bytes make a line of exactly the limit
  struct Case {
    const char* name;
    std::string call;
    std::string answer;
  };
  const Case cases[] = {
      {"small", callTool(1, "big", {{"n", 100}}), bigAnswer(1, 100)},
      {"exactly_the_limit", callTool(3, "big", {{"n", fits}}), bigAnswer(3, fits)},
      {"one_byte_over", callTool(4, "big", {{"n", fits + 1}}), tooLarge(4, kLimit + 1, "ask for less with n")},
      {"far_over", callTool(5, "big", {{"n", 1 << 20}}),
       tooLarge(5, bigAnswer(5, 1 << 20).size(), "ask for less with n")},
      {"no_hint", callTool(6, "big_unhinted", {{"n", 5000}}),
       tooLarge(6, bigAnswer(6, 5000).size(), "ask for less")},
  };
  Server server({"test-server", "Test Server", "9.9.9"}, limitedOptions());
  addBigTools(server);
  SessionHarness h(server);
  std::vector<std::string> script = {initialize(0)}, expected = {initializeAnswer(0, "2025-11-25")};
  std::set<Json> ids;
  for (const auto& c : cases) {
    script.push_back(c.call);
    expected.push_back(c.answer);
    ids.insert(Json::parse(c.call)["id"]);
  }
  script.push_back(request("after", "ping"));
  expected.push_back(result("after", Json::object()));
  ASSERT_TRUE(h.runScript(script));
  expectOutput(h.lines(), expected, ids);
  for (const auto& line : h.lines()) EXPECT_LE(line.size(), kLimit);
}

TEST(ReplyBudget, ABatchAnswerFitsTheLimitTooAndTheLargestResultGivesWay) {
  Server server({"test-server", "Test Server", "9.9.9"}, limitedOptions());
  addBigTools(server);
  SessionHarness h(server);
  std::string batch = "[" + callTool(1, "big", {{"n", 1500}}) + "," + callTool(2, "big", {{"n", 2500}}) + "," +
                      request(3, "ping") + "]";
  ASSERT_TRUE(h.runScript({initialize(0, "2025-03-26"), batch}));
  auto lines = h.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_LE(lines[1].size(), kLimit);
  // The error gives the size the whole answer would have taken.
  size_t whole = ("[" + bigAnswer(1, 1500) + "," + bigAnswer(2, 2500) + "," + canonical(result(3, Json::object())) + "]").size();
  std::string expected = "[" + bigAnswer(1, 1500) + "," + tooLarge(2, whole, "ask for less with n") + "," +
                         result(3, Json::object()) + "]";
  EXPECT_EQ(lines[1], canonical(expected));
}

}  // namespace
}  // namespace quenra::mcp
