// A server with a handful of demo tools, for end-to-end tests and benchmarks of the protocol library.
//   echo      returns its text
//   add       adds two integers (each at most 1000000, as a range check to trip)
//   slow      waits `seconds` or until cancelled
//   progress  reports `steps` progress notifications, then pings the client
//   log       sends one log message per level
//   confirm   asks the user through elicitation
//   fail      answers with an error
//   meet      returns once `size` calls of the same `group` are running at the same time (proves
//             that calls run concurrently without measuring time); gives up after 30 s or on cancel
// MCP_TEST_KEEPALIVE_MS sets the keep-alive interval (default none).

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

#include "core/context.h"
#include "mcp/typed_tool.h"
#include "platform/stdio.h"

using namespace quenra;
using namespace quenra::mcp;

struct EchoIn {
  std::string text;
};
struct EchoOut {
  std::string text;
};
struct AddIn {
  int64_t a = 0;
  int64_t b = 0;
};
struct AddOut {
  int64_t sum = 0;
};
struct SlowIn {
  double seconds = 0;
};
struct SlowOut {
  bool completed = false;
};
struct StepsIn {
  std::optional<int64_t> steps;
};
struct StepsOut {
  int64_t sent = 0;
  bool hadToken = false;
};
struct MeetIn {
  std::string group;
  int64_t size = 0;
};
struct MeetOut {
  bool met = false;
};
struct ConfirmIn {
  std::string question;
};
struct ConfirmOut {
  std::string action;
  std::optional<Json> content;
};

template <>
struct quenra::record::Describe<EchoIn> {
  static constexpr auto fields = std::tuple{field("text", &EchoIn::text, "Text to echo")};
};
template <>
struct quenra::record::Describe<EchoOut> {
  static constexpr auto fields = std::tuple{field("text", &EchoOut::text, "The same text")};
};
template <>
struct quenra::record::Describe<AddIn> {
  static constexpr auto fields = std::tuple{field("a", &AddIn::a, "First"), field("b", &AddIn::b, "Second")};
};
template <>
struct quenra::record::Describe<AddOut> {
  static constexpr auto fields = std::tuple{field("sum", &AddOut::sum, "a + b")};
};
template <>
struct quenra::record::Describe<SlowIn> {
  static constexpr auto fields = std::tuple{field("seconds", &SlowIn::seconds, "How long to wait")};
};
template <>
struct quenra::record::Describe<SlowOut> {
  static constexpr auto fields = std::tuple{field("completed", &SlowOut::completed, "Waited the whole time")};
};
template <>
struct quenra::record::Describe<StepsIn> {
  static constexpr auto fields = std::tuple{field("steps", &StepsIn::steps, "Number of steps")};
};
template <>
struct quenra::record::Describe<StepsOut> {
  static constexpr auto fields = std::tuple{field("sent", &StepsOut::sent, "Notifications sent"),
                                            field("had_token", &StepsOut::hadToken, "A token came")};
};
template <>
struct quenra::record::Describe<MeetIn> {
  static constexpr auto fields =
      std::tuple{field("group", &MeetIn::group, "Name of the meeting"), field("size", &MeetIn::size, "Calls to wait for")};
};
template <>
struct quenra::record::Describe<MeetOut> {
  static constexpr auto fields = std::tuple{field("met", &MeetOut::met, "All calls of the group were running at once")};
};
template <>
struct quenra::record::Describe<ConfirmIn> {
  static constexpr auto fields = std::tuple{field("question", &ConfirmIn::question, "What to ask")};
};
template <>
struct quenra::record::Describe<ConfirmOut> {
  static constexpr auto fields = std::tuple{field("action", &ConfirmOut::action, "The answer"),
                                            field("content", &ConfirmOut::content, "The form content")};
};

// Calls that have arrived per meeting group; a group's count only grows.
struct Meetings {
  std::mutex mu;  // guards arrived
  std::condition_variable changed;
  std::map<std::string, int64_t> arrived;
};

static bool meet(Meetings& meetings, const Context& ctx, const MeetIn& in) {
  auto wake = ctx.onCancel([&meetings] {
    std::lock_guard lock(meetings.mu);
    meetings.changed.notify_all();
  });
  std::unique_lock lock(meetings.mu);
  ++meetings.arrived[in.group];
  meetings.changed.notify_all();
  return meetings.changed.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return ctx.done() || meetings.arrived[in.group] >= in.size; }) &&
         !ctx.done();
}

static ToolDefinition def(std::string name, std::string title, std::string description, ToolAnnotations annotations,
                          Json inputSchema, std::optional<Json> outputSchema) {
  ToolDefinition d;
  d.name = std::move(name);
  d.title = std::move(title);
  d.description = std::move(description);
  d.annotations = annotations;
  d.inputSchema = std::move(inputSchema);
  d.outputSchema = std::move(outputSchema);
  return d;
}

static void addDemoTools(Server& server) {
  addTypedTool<EchoIn, EchoOut>(server, def("echo", "Echo", "Returns its text", ToolAnnotations{.readOnlyHint = true, .destructiveHint = {}, .idempotentHint = false, .openWorldHint = false}, nullptr, {}),
                                [](ToolRequest&, const EchoIn& in) {
                                  return TypedToolResult<EchoOut>{std::nullopt, EchoOut{in.text}, std::nullopt};
                                });

  Json addSchema = record::schemaFor<AddIn>();
  addSchema["properties"]["a"]["maximum"] = 1000000;
  addSchema["properties"]["b"]["maximum"] = 1000000;
  addTypedTool<AddIn, AddOut>(server, def("add", "Add", "Adds two integers", {}, addSchema, {}),
                              [](ToolRequest&, const AddIn& in) {
                                return TypedToolResult<AddOut>{std::nullopt, AddOut{in.a + in.b}, std::nullopt};
                              });

  addTypedTool<SlowIn, SlowOut>(
      server, def("slow", "Slow", "Waits, cancellably", {}, nullptr, {}), [](ToolRequest& req, const SlowIn& in) {
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(in.seconds));
        bool cancelled = req.ctx.waitFor(wait);
        return TypedToolResult<SlowOut>{std::nullopt, SlowOut{!cancelled}, std::nullopt};
      });

  addTypedTool<StepsIn, StepsOut>(
      server, def("progress", "Progress", "Reports progress", {}, nullptr, {}), [](ToolRequest& req, const StepsIn& in) {
        auto token = req.progressToken();
        int64_t steps = in.steps.value_or(3);
        StepsOut out{0, token.has_value()};
        for (int64_t i = 1; token && i <= steps; ++i, ++out.sent) {
          req.reportProgress(static_cast<double>(i), static_cast<double>(steps), "step " + std::to_string(i));
        }
        // The TypeScript client dispatches notifications a step later than responses: progress that
        // arrives in the same read as the answer finds its handler gone. A ping round trip after the
        // last notification makes sure the client has taken them in before the answer goes out.
        if (out.sent > 0) (void)req.session->ping(req.ctx, std::chrono::seconds(30));
        return TypedToolResult<StepsOut>{std::nullopt, out, std::nullopt};
      });

  addTypedTool<NoArguments, StepsOut>(
      server, def("log", "Log", "Logs once per level", {}, nullptr, {}), [](ToolRequest& req, const NoArguments&) {
        StepsOut out;
        for (const char* level : {"debug", "info", "warning", "error"}) {
          req.session->log(level, "demo", Json(std::string("a ") + level + " message"));
          ++out.sent;
        }
        return TypedToolResult<StepsOut>{std::nullopt, out, std::nullopt};
      });

  addTypedTool<ConfirmIn, ConfirmOut>(
      server, def("confirm", "Confirm", "Asks the user", {}, nullptr, {}), [](ToolRequest& req, const ConfirmIn& in) {
        Json schema = {{"type", "object"},
                       {"properties", {{"confirm", {{"type", "boolean"}, {"description", "Proceed?"}}}}},
                       {"required", {"confirm"}}};
        auto answer = req.session->elicit(req.ctx, in.question, schema);
        if (!answer) return TypedToolResult<ConfirmOut>{std::nullopt, {}, answer.error()};
        return TypedToolResult<ConfirmOut>{std::nullopt, ConfirmOut{answer->action, answer->content}, std::nullopt};
      });

  auto meetings = std::make_shared<Meetings>();
  addTypedTool<MeetIn, MeetOut>(server, def("meet", "Meet", "Waits for the other calls of its group", {}, nullptr, {}),
                                [meetings](ToolRequest& req, const MeetIn& in) {
                                  return TypedToolResult<MeetOut>{std::nullopt, MeetOut{meet(*meetings, req.ctx, in)},
                                                                  std::nullopt};
                                });

  addTypedTool<NoArguments, EchoOut>(server, def("fail", "Fail", "Always fails", {}, nullptr, {}),
                                     [](ToolRequest&, const NoArguments&) {
                                       return TypedToolResult<EchoOut>{
                                           std::nullopt, {}, Error::kinded(ErrorKind::NotFound, "nothing here")};
                                     });
}

int main() {
  platform::prepareStdio();
  ServerOptions options;
  options.instructions = "Demo tools for testing the protocol library.";
  if (const char* ms = std::getenv("MCP_TEST_KEEPALIVE_MS")) options.keepAlive = std::chrono::milliseconds(std::atol(ms));
  Server server({"mcp-test-server", "MCP Test Server", "1.0.0"}, options);
  addDemoTools(server);
  auto transport = std::make_shared<ByteStreamTransport>(platform::readStdin, platform::writeStdout);
  auto status = server.run(transport, Context::background());
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().text().c_str());
    return 1;
  }
  return 0;
}
