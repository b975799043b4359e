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
//   big       answers with `size` bytes of text (asking for less: `size`)
//   test_*    the tools the MCP conformance suite calls, one per scenario it runs against a server
// MCP_TEST_KEEPALIVE_MS sets the keep-alive interval (default none), MCP_TEST_HEARTBEAT_MS the
// progress heartbeat of `slow` (default the library's). QUENRA_MAX_REPLY_BYTES sets the reply limit.

#include <chrono>
#include <functional>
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

// Builds one MCP server over standard input and output, registers three groups of tools on it,
// then runs it and turns a failed run into exit code 1. Typed tools pair plain input and output
// structs with Describe specialisations, so their handlers work on filled structs, while raw tools
// carry a handwritten JSON schema and take their arguments as Json. Handlers reach the client
// through the request's session and learn of cancellation through its context. The one thing calls
// change in common is the table of meetings, which a mutex guards.
struct EchoIn {
  std::string text;
};
struct EchoOut {
  std::string text;
};
// The bound on both numbers is not visible here: addDemoTools writes it into the schema made from
// this struct.
struct AddIn {
  int64_t a = 0;
  int64_t b = 0;
};
struct AddOut {
  int64_t sum = 0;
};
// A floating-point count, so tests can ask for fractions: 0.25 means 250 ms.
struct SlowIn {
  double seconds = 0;
};
struct SlowOut {
  bool completed = false;
};
// Optional so that a missing count differs from zero: missing means 3 steps, 0 means no
// notification at all.
struct StepsIn {
  std::optional<int64_t> steps;
};
// Shared by `progress` and `log`. The latter never looks for a token and leaves hadToken false.
struct StepsOut {
  int64_t sent = 0;
  bool hadToken = false;
};
// The caller's own arrival counts towards size, so a size of 1 or less is met at once.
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

// Each Describe specialisation ties a JSON name and a description to a struct member. It has to
// stand before the first addTypedTool or schemaFor that uses the struct, because C++ does not
// allow a specialisation after the template has been instantiated for that type.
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
  // The JSON name is had_token although the member is hadToken; clients depend on the string, not
  // on the C++ name.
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
  // Shared by all groups, hence notify_all everywhere: notify_one could wake a call of another
  // group, which would go back to sleep while the right one slept on.
  std::condition_variable changed;
  // Looking up a new group creates it at 0. Since nothing is taken off when a call returns, a name
  // used again starts from its old count: after two calls with size 2, a third returns at once.
  // Each meeting therefore needs a name of its own.
  std::map<std::string, int64_t> arrived;
};

// Counts this call in, then sleeps until the group is complete, the call is cancelled or 30
// seconds are over. Returns true just for the first of these.
static bool meet(Meetings& meetings, const Context& ctx, const MeetIn& in) {
  // The callback takes the mutex before notifying, so a cancel cannot slip in between a waiter's
  // check of ctx.done() and its falling asleep, which would lose the wake-up. The handle is made
  // before the lock below, so it is destroyed after the lock is released, and a callback waiting
  // for the mutex can still get it.
  auto wake = ctx.onCancel([&meetings] {
    std::lock_guard lock(meetings.mu);
    meetings.changed.notify_all();
  });
  std::unique_lock lock(meetings.mu);
  // Counted before waiting, so that the last call completes the group itself. With size 3 the
  // third arrival raises the count from 2 to 3, wakes the other two and finds its own condition
  // true without sleeping.
  ++meetings.arrived[in.group];
  meetings.changed.notify_all();
  // wait_for returns the condition's value at the end, so a timeout gives false. A cancel also
  // makes the condition true, which is why ctx.done() is asked once more; a group that completes
  // just as its call is cancelled counts as not met.
  return meetings.changed.wait_for(lock, std::chrono::seconds(30),
                                   [&] { return ctx.done() || meetings.arrived[in.group] >= in.size; }) &&
         !ctx.done();
}

// Gathers the fields of a definition in one call. Most typed tools pass nullptr and {} for the
// schemas, which arrive as a null Json and an empty optional.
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

// The handlers here return a TypedToolResult whose second part is the output struct and whose
// third is an error; the first stays empty throughout. A handler fills either the output or the
// error.
static void addDemoTools(Server& server) {
  addTypedTool<EchoIn, EchoOut>(server, def("echo", "Echo", "Returns its text", ToolAnnotations{.readOnlyHint = true, .destructiveHint = {}, .idempotentHint = false, .openWorldHint = false}, nullptr, {}),
                                [](ToolRequest&, const EchoIn& in) {
                                  return TypedToolResult<EchoOut>{std::nullopt, EchoOut{in.text}, std::nullopt};
                                });

  // Starts from the schema derived from AddIn and narrows both properties. The handler adds
  // without checking anything, so the limit lives in this schema alone: 1000000 fits it, 1000001
  // does not.
  Json addSchema = record::schemaFor<AddIn>();
  addSchema["properties"]["a"]["maximum"] = 1000000;
  addSchema["properties"]["b"]["maximum"] = 1000000;
  addTypedTool<AddIn, AddOut>(server, def("add", "Add", "Adds two integers", {}, addSchema, {}),
                              [](ToolRequest&, const AddIn& in) {
                                return TypedToolResult<AddOut>{std::nullopt, AddOut{in.a + in.b}, std::nullopt};
                              });

  ToolDefinition slow = def("slow", "Slow", "Waits, cancellably", {}, nullptr, {});
  // The handler sends no progress of its own, so what a client sees during the wait comes from
  // this setting. main can change the interval through the environment.
  slow.heartbeat = ProgressHeartbeat::Elapsed;
  addTypedTool<SlowIn, SlowOut>(
      server, slow, [](ToolRequest& req, const SlowIn& in) {
        // duration_cast cuts off towards zero: 1.25 becomes 1250 ms, 0.0015 becomes 1 ms.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(in.seconds));
        // waitFor returns true when the call was cancelled before the time was up. That is
        // reported as completed = false in an ordinary result, not as an error.
        bool cancelled = req.ctx.waitFor(wait);
        return TypedToolResult<SlowOut>{std::nullopt, SlowOut{!cancelled}, std::nullopt};
      });

  addTypedTool<StepsIn, StepsOut>(
      server, def("progress", "Progress", "Reports progress", {}, nullptr, {}), [](ToolRequest& req, const StepsIn& in) {
        // Without a token there is nothing to address progress to: the loop below does not run,
        // sent stays 0 and the ping is skipped, whatever number of steps was asked for.
        auto token = req.progressToken();
        int64_t steps = in.steps.value_or(3);
        StepsOut out{0, token.has_value()};
        // i and out.sent advance together, so sent ends equal to steps: 3 steps send 1, 2 and 3 of
        // 3. Zero or a negative number sends nothing.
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
        // One message per level, so sent ends at 4. It counts the calls made here, not messages
        // known to have reached the client.
        for (const char* level : {"debug", "info", "warning", "error"}) {
          req.session->log(level, "demo", Json(std::string("a ") + level + " message"));
          ++out.sent;
        }
        return TypedToolResult<StepsOut>{std::nullopt, out, std::nullopt};
      });

  addTypedTool<ConfirmIn, ConfirmOut>(
      server, def("confirm", "Confirm", "Asks the user", {}, nullptr, {}), [](ToolRequest& req, const ConfirmIn& in) {
        // Nested braces make objects out of lists of string-led pairs, while the single string
        // after "required" becomes an array of one name.
        Json schema = {{"type", "object"},
                       {"properties", {{"confirm", {{"type", "boolean"}, {"description", "Proceed?"}}}}},
                       {"required", {"confirm"}}};
        auto answer = req.session->elicit(req.ctx, in.question, schema);
        // A failed exchange becomes the tool's error. A user who declines is no failure: that
        // comes back as a normal result, told apart by its action.
        if (!answer) return TypedToolResult<ConfirmOut>{std::nullopt, {}, answer.error()};
        return TypedToolResult<ConfirmOut>{std::nullopt, ConfirmOut{answer->action, answer->content}, std::nullopt};
      });

  // Shared ownership, because the handler runs long after this function has returned. Copies of
  // the handler still point to the same table, without which calls could not see each other
  // arrive.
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

// Registered with a handwritten schema and a plain handler, since the answer is bare text with no
// output struct behind it.
static void addBigTool(Server& server) {
  // The handler reads size without looking whether it is there and converts it to an unsigned
  // type, so "required" and the minimum of 0 are what its code relies on.
  ToolDefinition big = def("big", "Big", "Answers with `size` bytes of text",
                           {}, Json::parse(R"({"type":"object","properties":{"size":{"type":"integer","minimum":0}},
                               "required":["size"],"additionalProperties":false})"),
                           std::nullopt);
  // Names the argument to lower for a shorter answer, so it has to match the property name in the
  // schema above.
  big.smallerResultHint = "size";
  server.addTool(big, [](ToolRequest&, Json arguments) -> ToolCallOutcome {
    CallToolResult r;
    // size counts the text alone: 5 gives "xxxxx", and the JSON around it comes on top. A test
    // that aims at the reply limit has to allow for that.
    r.content.push_back(textContent(std::string(arguments["size"].get<size_t>(), 'x')));
    return r;
  });
}

// ---- the conformance suite's tools ------------------------------------------------------------

constexpr const char* kRedPixelPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8DwHwAFBQIAX8jx0gAAAABJRU5ErkJggg==";
constexpr const char* kSilentWav = "UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAEAfAAABAAgAZGF0YQAAAAA=";

// Json::object() states an empty object outright; empty braces would not reliably give one.
static Json noArgumentsSchema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

// Registers a tool without title, annotations or output schema. The body returns a CallToolResult
// and has no way to return an Error, so failures are expressed as an error result.
static void addRawTool(Server& server, const char* name, const char* description, Json inputSchema,
                       std::function<CallToolResult(ToolRequest&, const Json&)> body) {
  // The body moves into the handler, which outlives this call. Calls can run at the same time and
  // share it, so what a body captures should only be read.
  server.addTool(def(name, "", description, {}, std::move(inputSchema), std::nullopt),
                 [body = std::move(body)](ToolRequest& req, Json arguments) -> ToolCallOutcome { return body(req, arguments); });
}

// Takes the whole content list, so items must be a JSON array even for a single entry.
static CallToolResult contentResult(Json items) {
  CallToolResult r;
  r.content = std::move(items);
  return r;
}

// Asks the question and answers with what came back, in the words the suite's scenarios expect.
static CallToolResult elicitAndTell(ToolRequest& req, const std::string& message, const Json& schema,
                                    const std::string& prefix) {
  // Passes the call's own context along, so the question belongs to this call.
  auto answer = req.session->elicit(req.ctx, message, schema);
  if (!answer) return CallToolResult::errorText(answer.error().text());
  // An answer without form content is written as an empty object. With the prefix "User response:
  // " and the action "decline" the text reads "User response: action=decline, content={}".
  std::string content = dumpJson(answer->content.value_or(Json::object()));
  return contentResult(Json::array({textContent(prefix + "action=" + answer->action + ", content=" + content)}));
}

static void addConformanceTools(Server& server) {
  // Built once and captured by value in two handlers, because this local is gone by the time they
  // run.
  Json image = {{"type", "image"}, {"data", kRedPixelPng}, {"mimeType", "image/png"}};
  addRawTool(server, "test_simple_text", "Returns simple text", noArgumentsSchema(), [](ToolRequest&, const Json&) {
    return contentResult(Json::array({textContent("This is a simple text response for testing.")}));
  });
  addRawTool(server, "test_image_content", "Returns an image", noArgumentsSchema(),
             [image](ToolRequest&, const Json&) { return contentResult(Json::array({image})); });
  addRawTool(server, "test_audio_content", "Returns audio", noArgumentsSchema(), [](ToolRequest&, const Json&) {
    // The extra pair of braces matters: the outer one is the array's list, the inner one the
    // single object in it.
    return contentResult(Json::array({{{"type", "audio"}, {"data", kSilentWav}, {"mimeType", "audio/wav"}}}));
  });
  addRawTool(server, "test_embedded_resource", "Returns an embedded resource", noArgumentsSchema(),
             [](ToolRequest&, const Json&) {
               return contentResult(Json::array({{{"type", "resource"},
                                                  {"resource",
                                                   {{"uri", "test://embedded-resource"},
                                                    {"mimeType", "text/plain"},
                                                    {"text", "This is an embedded resource content."}}}}}));
             });
  addRawTool(server, "test_multiple_content_types", "Returns text, an image and a resource", noArgumentsSchema(),
             [image](ToolRequest&, const Json&) {
               Json resource = {{"type", "resource"},
                                {"resource",
                                 {{"uri", "test://mixed-content-resource"},
                                  {"mimeType", "application/json"},
                                  {"text", R"({"test":"data","value":123})"}}}};
               // One entry of each kind, in the order the opening text announces them.
               return contentResult(Json::array({textContent("Multiple content types test:"), image, resource}));
             });
  addRawTool(server, "test_tool_with_logging", "Logs three messages while it runs", noArgumentsSchema(),
             [](ToolRequest& req, const Json&) {
               for (const char* message : {"Tool execution started", "Tool processing data", "Tool execution completed"}) {
                 // The comparison goes through std::string because comparing two char pointers
                 // would compare addresses. Just the second and third messages are preceded by a
                 // wait, about 100 ms in total. The result of the wait is ignored, so a cancelled
                 // call still logs the rest, only sooner.
                 if (std::string(message) != "Tool execution started") req.ctx.waitFor(std::chrono::milliseconds(50));
                 req.session->log("info", "conformance", Json(message));
               }
               return contentResult(Json::array({textContent("Logged three messages")}));
             });
  addRawTool(server, "test_error_handling", "Always fails", noArgumentsSchema(), [](ToolRequest&, const Json&) {
    // The failure travels inside a normal tool result, whereas `fail` above returns an Error from
    // its handler.
    return CallToolResult::errorText("This tool intentionally returns an error for testing");
  });
  addRawTool(server, "test_tool_with_progress", "Reports progress while it runs", noArgumentsSchema(),
             [](ToolRequest& req, const Json&) {
               // Sends 0, 50 and 100 of 100, the first without delay. Unlike `progress`, it
               // neither looks for a token first nor pings the client afterwards.
               for (double step : {0.0, 50.0, 100.0}) {
                 if (step > 0) req.ctx.waitFor(std::chrono::milliseconds(50));
                 req.reportProgress(step, 100, std::nullopt);
               }
               return contentResult(Json::array({textContent("Progress reported")}));
             });
  // Two schemas are at work: this one describes the tool's own argument, the one in the body
  // describes the form shown to the user.
  addRawTool(server, "test_elicitation", "Asks the user for a name and an address",
             Json::parse(R"({"type":"object","properties":{"message":{"type":"string"}},"required":["message"]})"),
             [](ToolRequest& req, const Json& arguments) {
               Json schema = Json::parse(R"({"type":"object","properties":{
                   "username":{"type":"string","description":"User's response"},
                   "email":{"type":"string","description":"User's email address"}},"required":["username","email"]})");
               // The message falls back to an empty string if the key is absent, so reading it
               // does not throw.
               return elicitAndTell(req, arguments.value("message", ""), schema, "User response: ");
             });
  addRawTool(server, "test_elicitation_sep1034_defaults", "Asks with defaults for every kind of field",
             noArgumentsSchema(), [](ToolRequest& req, const Json&) {
               // One field each of string, integer, number, enumeration and boolean, all with a
               // default and none required, so a client may send the defaults back untouched.
               Json schema = Json::parse(R"({"type":"object","properties":{
                   "name":{"type":"string","default":"John Doe"},
                   "age":{"type":"integer","default":30},
                   "score":{"type":"number","default":95.5},
                   "status":{"type":"string","enum":["active","inactive","pending"],"default":"active"},
                   "verified":{"type":"boolean","default":true}}})");
               return elicitAndTell(req, "Please review your details", schema, "Elicitation completed: ");
             });
  addRawTool(server, "test_elicitation_sep1330_enums", "Asks with every kind of enumeration", noArgumentsSchema(),
             [](ToolRequest& req, const Json&) {
               // Five forms of choice: plain values, values titled through oneOf, values with a
               // parallel enumNames list matched by position (opt1 goes with "Option One"), and
               // the first two again as arrays for several picks, where the titled one uses anyOf.
               Json schema = Json::parse(R"({"type":"object","properties":{
                   "untitledSingle":{"type":"string","enum":["option1","option2","option3"]},
                   "titledSingle":{"type":"string","oneOf":[{"const":"value1","title":"First Option"},
                       {"const":"value2","title":"Second Option"},{"const":"value3","title":"Third Option"}]},
                   "legacyEnum":{"type":"string","enum":["opt1","opt2","opt3"],
                       "enumNames":["Option One","Option Two","Option Three"]},
                   "untitledMulti":{"type":"array","items":{"type":"string","enum":["option1","option2","option3"]}},
                   "titledMulti":{"type":"array","items":{"anyOf":[{"const":"value1","title":"First Choice"},
                       {"const":"value2","title":"Second Choice"},{"const":"value3","title":"Third Choice"}]}}}})");
               return elicitAndTell(req, "Pick your options", schema, "Elicitation completed: ");
             });
  // The $schema, $defs and $ref entries are the point of this tool: they let a client check that
  // they appear in the tool list as written here.
  addRawTool(server, "json_schema_2020_12_tool", "Tool with JSON Schema 2020-12 features",
             Json::parse(R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object",
                 "$defs":{"address":{"type":"object","properties":{"street":{"type":"string"},"city":{"type":"string"}}}},
                 "properties":{"name":{"type":"string"},"address":{"$ref":"#/$defs/address"}},
                 "additionalProperties":false})"),
             [](ToolRequest&, const Json& arguments) {
               // Sends the arguments back as JSON text, which shows what reached the handler.
               return contentResult(Json::array({textContent("Received " + dumpJson(arguments))}));
             });
}

int main() {
  // Done first, before the transport reads or writes either stream.
  platform::prepareStdio();
  ServerOptions options;
  options.instructions = "Demo tools for testing the protocol library.";
  // Unset leaves the option alone. atol gives 0 for text that does not start with a number, so
  // "250" means 250 ms and "abc" means 0.
  if (const char* ms = std::getenv("MCP_TEST_KEEPALIVE_MS")) options.keepAlive = std::chrono::milliseconds(std::atol(ms));
  if (const char* ms = std::getenv("MCP_TEST_HEARTBEAT_MS")) {
    options.progressHeartbeat = std::chrono::milliseconds(std::atol(ms));
  }
  // The options have to be complete by now, as the server is built from them. The tools follow,
  // before run, so that they are there for the client's first request.
  Server server({"mcp-test-server", "MCP Test Server", "1.0.0"}, options);
  addDemoTools(server);
  addBigTool(server);
  addConformanceTools(server);
  // From here on standard output carries protocol messages, so anything meant for a person has to
  // go to standard error, as the message below does.
  auto transport = std::make_shared<ByteStreamTransport>(platform::readStdin, platform::writeStdout);
  auto status = server.run(transport, Context::background());
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().text().c_str());
    return 1;
  }
  return 0;
}
