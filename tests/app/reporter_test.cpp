/*
 * Checks which callbacks a reporter gets from a tool request and what they send to the client. A
 * fixture runs a real server session over a transport that keeps the written lines in memory:
 * tests feed messages straight into the session, build a reporter from a request, call it, and
 * then take the lines written since the last look. What a client declares at initialize or sets
 * later decides whether progress, logs and confirmations reach it. The last test reads stderr
 * instead, for a warning that is written once in a process.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/reporter.h"

namespace quenra::app {
namespace {

// Records what the session writes; nothing is ever read.
class RecordingTransport : public mcp::Transport {
 public:
  std::optional<std::string> readLine() override { return std::nullopt; }
  // Locked because a session may be written to from several threads. Parsing here lets tests
  // compare values, whatever the key order, and a line that is not JSON throws at once.
  bool writeLine(std::string_view line) override {
    std::lock_guard lock(mu);
    lines.push_back(Json::parse(line));
    return true;
  }
  // Hands over the lines and empties the list, so each call shows only what was written since the
  // one before.
  std::vector<Json> taken() {
    std::lock_guard lock(mu);
    auto out = lines;
    lines.clear();
    return out;
  }
  std::mutex mu;
  std::vector<Json> lines;
};

// The session is built from the server and the transport, so it is declared after them and its
// pointer is dropped first.
struct Fixture {
  explicit Fixture(Json capabilities) {
    session = std::make_shared<mcp::ServerSession>(server, transport);
    send({{"jsonrpc", "2.0"},
          {"id", 1},
          {"method", "initialize"},
          {"params", {{"protocolVersion", "2025-11-25"}, {"capabilities", capabilities}}}});
    // Drops the answer to initialize, so that a test starts with no lines.
    transport->taken();
  }
  ~Fixture() { session->close(std::nullopt); }
  void send(const Json& msg) { session->handleLine(msg.dump()); }
  mcp::ToolRequest request(Json params = Json::object()) {
    return mcp::ToolRequest{Context::background(), std::move(params), session};
  }

  mcp::Server server{{"t", "T", "1"}, {}};
  std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
  std::shared_ptr<mcp::ServerSession> session;
};

// With nobody to ask, the answer is "accept" with supported false; a caller that must tell this
// from a real consent has to look at supported.
TEST(Reporter, NoRequestMeansNoCallbacks) {
  Reporter r = newReporter(nullptr);
  EXPECT_FALSE(r.progress);
  EXPECT_FALSE(r.log);
  EXPECT_FALSE(r.confirm);
  auto answer = askConfirm(r, Context::background(), "drop it?", Json::object());
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->supported);
  EXPECT_EQ(answer->action, "accept");
  EXPECT_FALSE(answer->content);
}

TEST(Reporter, ProgressOnlyWithAToken) {
  Fixture f(Json::object());
  // A _meta object without a token is not enough, and reporting through the missing callback must
  // quietly do nothing.
  auto plain = f.request({{"name", "x"}, {"_meta", Json::object()}});
  Reporter without = newReporter(&plain);
  EXPECT_FALSE(without.progress);
  reportProgress(without, Context::background(), 1, 2, "half");
  EXPECT_TRUE(f.transport->taken().empty());

  auto tokened = f.request({{"name", "x"}, {"_meta", {{"progressToken", "tok-1"}}}});
  Reporter with = newReporter(&tokened);
  ASSERT_TRUE(with.progress);
  reportProgress(with, Context::background(), 1, 2, "half");
  reportProgress(with, Context::background(), 3, 0, "");
  auto lines = f.transport->taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["method"], "notifications/progress");
  EXPECT_EQ(lines[0]["params"], Json({{"progressToken", "tok-1"}, {"progress", 1.0}, {"total", 2.0}, {"message", "half"}}));
  // total 0 and an empty message are left out
  EXPECT_EQ(lines[1]["params"], Json({{"progressToken", "tok-1"}, {"progress", 3.0}}));
}

TEST(Reporter, LogsOnlyAfterSetLevelAndAtLeastThatSevere) {
  Fixture f(Json::object());
  auto req = f.request();
  Reporter r = newReporter(&req);
  ASSERT_TRUE(r.log);
  // The log callback exists from the start, but nothing goes out until the client sets a level.
  // The same reporter is used after the change, so the level has to be looked up at each call.
  reportLog(r, Context::background(), "warning", "db", "before any level");
  EXPECT_TRUE(f.transport->taken().empty());

  f.send({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "logging/setLevel"}, {"params", {{"level", "info"}}}});
  f.transport->taken();
  reportLog(r, Context::background(), "debug", "db", "too chatty");
  reportLog(r, Context::background(), "info", "db", "hello");
  reportLog(r, Context::background(), "warning", "", "careful");
  auto lines = f.transport->taken();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["params"], Json({{"level", "info"}, {"logger", "db"}, {"data", "hello"}}));
  EXPECT_EQ(lines[1]["params"], Json({{"level", "warning"}, {"data", "careful"}}));
}

TEST(Reporter, ConfirmFollowsTheElicitationCapability) {
  struct Case {
    const char* name;
    Json capabilities;
    bool prompts;
  };
  // An empty elicitation object counts as form mode; a client that names only url gets no prompts,
  // since confirming needs a form.
  const Case cases[] = {
      {"no elicitation", Json::object(), false},
      {"empty elicitation object", {{"elicitation", Json::object()}}, true},
      {"form mode", {{"elicitation", {{"form", Json::object()}}}}, true},
      {"form and url", {{"elicitation", {{"form", Json::object()}, {"url", Json::object()}}}}, true},
      {"url only", {{"elicitation", {{"url", Json::object()}}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.capabilities);
    auto req = f.request();
    EXPECT_EQ(static_cast<bool>(newReporter(&req).confirm), c.prompts);
    EXPECT_EQ(elicitationSupported(f.session.get()), c.prompts);
  }
  EXPECT_FALSE(elicitationSupported(nullptr));
}

TEST(Reporter, FallbackWarningOncePerProcessAndOnlyWhenConfirmationsAreConfigured) {
  Fixture f(Json::object());
  auto req = f.request();
  testing::internal::CaptureStderr();
  // This call comes first and must neither warn nor use up the single warning that the second half
  // waits for.
  destructiveConfirmConfigured.store(false);
  (void)newReporter(&req);
  std::string quiet = testing::internal::GetCapturedStderr();
  EXPECT_EQ(quiet, "");

  testing::internal::CaptureStderr();
  destructiveConfirmConfigured.store(true);
  std::vector<std::thread> callers;
  // Sixteen threads race to be the first, so a once-only guard that is not atomic could print the
  // line twice.
  for (int i = 0; i < 16; ++i) callers.emplace_back([&] { (void)newReporter(&req); });
  for (auto& t : callers) t.join();
  std::string warned = testing::internal::GetCapturedStderr();
  destructiveConfirmConfigured.store(false);
  const std::string line =
      "quenra: client did not advertise elicitation capability; destructive-action confirmations will fail-open "
      "(proceed without prompting). Upgrade your MCP client to opt in.\n";
  ASSERT_GE(warned.size(), line.size());
  // The line must end the output and occur once; the newline count then allows a prefix on that
  // same line but no second line. A missing line gives npos, which fails the first check.
  EXPECT_EQ(warned.find(line), warned.size() - line.size()) << warned;
  EXPECT_EQ(warned.find(line), warned.rfind(line)) << "written once";
  EXPECT_EQ(std::count(warned.begin(), warned.end(), '\n'), 1);
}

}  // namespace
}  // namespace quenra::app
