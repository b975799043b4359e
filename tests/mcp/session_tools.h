/*
 * Registers tools that each produce one kind of outcome, from a plain result to a validation
 * failure, a thrown exception or a call that waits. The plain structs are the tools' inputs and
 * outputs, and their Describe specialisations map JSON keys to members for schemas and decoding.
 * Typed tools receive a decoded struct and return a TypedToolResult; two tools use addTool
 * directly and receive raw Json. The specialisations must stand before addSessionTools, which uses
 * them. A BlockProbe, shared by test and handler across threads, controls and observes the "block"
 * tool.
 */
#pragma once

// A server with small tools that show each path through the protocol library, for the session tests.

#include <atomic>
#include <memory>
#include <string>

#include "core/context.h"
#include "mcp/typed_tool.h"

namespace quenra::mcp::testing_support {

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
// Input of both "loose" and "progress"; the first has a schema that does not check n, the second
// uses the one derived from this type.
struct CountIn {
  int64_t n = 0;
};
struct CountOut {
  int64_t sent = 0;
};
struct BlockOut {
  bool cancelled = false;
};
struct ConfirmOut {
  std::string action;
  // Optional, because an answer may carry an action without content.
  std::optional<Json> content;
};

}  // namespace quenra::mcp::testing_support

// The namespace is closed above because a specialisation has to be declared in a namespace that
// encloses the template, and testing_support does not enclose quenra::record.
template <>
struct quenra::record::Describe<quenra::mcp::testing_support::EchoIn> {
  static constexpr auto fields = std::tuple{field("text", &quenra::mcp::testing_support::EchoIn::text, "Text")};
};
template <>
struct quenra::record::Describe<quenra::mcp::testing_support::EchoOut> {
  static constexpr auto fields = std::tuple{field("text", &quenra::mcp::testing_support::EchoOut::text, "Text")};
};
template <>
struct quenra::record::Describe<quenra::mcp::testing_support::AddIn> {
  static constexpr auto fields = std::tuple{field("a", &quenra::mcp::testing_support::AddIn::a),
                                            field("b", &quenra::mcp::testing_support::AddIn::b)};
};
template <>
struct quenra::record::Describe<quenra::mcp::testing_support::AddOut> {
  static constexpr auto fields = std::tuple{field("sum", &quenra::mcp::testing_support::AddOut::sum)};
};
template <>
struct quenra::record::Describe<quenra::mcp::testing_support::CountIn> {
  static constexpr auto fields = std::tuple{field("n", &quenra::mcp::testing_support::CountIn::n)};
};
template <>
struct quenra::record::Describe<quenra::mcp::testing_support::CountOut> {
  static constexpr auto fields = std::tuple{field("sent", &quenra::mcp::testing_support::CountOut::sent)};
};
template <>
struct quenra::record::Describe<quenra::mcp::testing_support::BlockOut> {
  static constexpr auto fields = std::tuple{field("cancelled", &quenra::mcp::testing_support::BlockOut::cancelled)};
};
template <>
struct quenra::record::Describe<quenra::mcp::testing_support::ConfirmOut> {
  static constexpr auto fields = std::tuple{field("action", &quenra::mcp::testing_support::ConfirmOut::action),
                                            field("content", &quenra::mcp::testing_support::ConfirmOut::content)};
};

namespace quenra::mcp::testing_support {

// The pointer itself is not const and so has external linkage; inline lets several source files
// include this header.
inline const char* kInstructions = "Test instructions.";

// A tool definition with the listed fields; how calls are treated is left at the defaults.
inline ToolDefinition def(std::string name, std::string title, std::string description, ToolAnnotations annotations,
                          Json inputSchema, std::optional<Json> outputSchema) {
  // Typed tools may pass a null inputSchema, and arguments are then checked against the input
  // type: "echo" called without arguments reports the missing "text".
  ToolDefinition d;
  d.name = std::move(name);
  d.title = std::move(title);
  d.description = std::move(description);
  d.annotations = annotations;
  d.inputSchema = std::move(inputSchema);
  d.outputSchema = std::move(outputSchema);
  return d;
}

// What the "block" tool saw; shared between the tool and the test.
struct BlockProbe {
  Context gate = Context::background().withCancel();  // cancel to let blocked calls finish
  // Raised before the handler waits, so a test can tell when a call is really running.
  std::atomic<int> started{0};
  // Counts calls whose own request context had ended, not those let go by the gate.
  std::atomic<int> sawCancel{0};
  std::atomic<int> finished{0};
};

// The schema of the confirm tool's question: "confirm" is required, "note" has a default.
inline Json confirmSchema() {
  return Json::parse(R"({"type":"object","properties":{"confirm":{"type":"boolean"},
      "note":{"type":"string","default":"none"}},"required":["confirm"]})");
}

// May be called for several servers with one probe, as the table tests do; the counters then add
// up over them.
inline void addSessionTools(Server& server, std::shared_ptr<BlockProbe> probe) {
  using R = TypedToolResult<EchoOut>;
  // A TypedToolResult holds prepared content, the output value and an error, in that order. Here
  // just the value is set, and the text content is made from it.
  addTypedTool<EchoIn, EchoOut>(server, def("echo", "Echo", "Returns its text", {}, nullptr, {}),
                                [](ToolRequest&, const EchoIn& in) {
                                  return R{std::nullopt, EchoOut{in.text}, std::nullopt};
                                });

  Json addSchema = record::schemaFor<AddIn>();
  // Limits a but not b, so a = 1000001 is refused while b can carry a value beyond 2^53.
  addSchema["properties"]["a"]["maximum"] = 1000000;
  addTypedTool<AddIn, AddOut>(server, def("add", "", "", {}, addSchema, {}), [](ToolRequest&, const AddIn& in) {
    return TypedToolResult<AddOut>{std::nullopt, AddOut{in.a + in.b}, std::nullopt};
  });

  // A permissive input schema lets wrongly typed arguments through to the decoder.
  addTypedTool<CountIn, CountOut>(server, def("loose", "", "", {}, Json{{"type", "object"}}, {}),
                                  [](ToolRequest&, const CountIn& in) {
                                    return TypedToolResult<CountOut>{std::nullopt, CountOut{in.n}, std::nullopt};
                                  });

  addTypedTool<NoArguments, EchoOut>(server, def("fail", "", "", {}, nullptr, {}), [](ToolRequest&, const NoArguments&) {
    // The error wins over the output: the answer holds the error text, and "ignored" must not
    // appear as structured content.
    return R{std::nullopt, EchoOut{"ignored"}, Error::kinded(ErrorKind::NotFound, "nothing here")};
  });

  addTypedTool<NoArguments, EchoOut>(server, def("prepared", "", "", {}, nullptr, {}),
                                     [](ToolRequest&, const NoArguments&) {
                                       // The prepared text and its error flag are kept, and the
                                       // output value is still added as structured content.
                                       CallToolResult prepared;
                                       prepared.markError("IO error: partly done");
                                       return R{prepared, EchoOut{"partial"}, std::nullopt};
                                     });

  Json tightOutput = record::schemaFor<EchoOut>();
  // "too long" has 8 characters against a limit of 3, so the output check fails and the call ends
  // in an internal error.
  tightOutput["properties"]["text"]["maxLength"] = 3;
  addTypedTool<NoArguments, EchoOut>(server, def("bad_output", "", "", {}, nullptr, tightOutput),
                                     [](ToolRequest&, const NoArguments&) {
                                       return R{std::nullopt, EchoOut{"too long"}, std::nullopt};
                                     });

  // Uses addTool because a TypedToolResult has no place for a ProtocolError, which becomes a
  // JSON-RPC error with this code and text.
  server.addTool(def("protocol_error", "", "", {}, Json{{"type", "object"}}, std::nullopt),
                 [](ToolRequest&, Json) -> ToolCallOutcome {
                   return ProtocolError{kInvalidParams, "bad thing"};
                 });
  server.addTool(def("throws", "", "", {}, Json{{"type", "object"}}, std::nullopt),
                 [](ToolRequest&, Json) -> ToolCallOutcome { throw std::runtime_error("boom"); });

  addTypedTool<NoArguments, CountOut>(server, def("log", "", "", {}, nullptr, {}),
                                      [](ToolRequest& req, const NoArguments&) {
                                        CountOut out;
                                        for (const char* level : {"debug", "info", "warning", "error"}) {
                                          req.session->log(level, "demo", Json(std::string(level) + " message"));
                                          ++out.sent;
                                        }
                                        // Not counted, so sent is 4 although five messages are
                                        // logged. The count covers attempts, whether or not the
                                        // session's level lets them through.
                                        req.session->log("error", "", Json{{"structured", true}});
                                        return TypedToolResult<CountOut>{std::nullopt, out, std::nullopt};
                                      });

  addTypedTool<CountIn, CountOut>(
      server, def("progress", "", "", {}, nullptr, {}), [](ToolRequest& req, const CountIn& in) {
        CountOut out;
        auto token = req.progressToken();
        // The token is part of the loop condition: without one nothing is reported and sent stays
        // 0. For n = 1 the single report carries both the message and the total; for n = 0 there
        // is none.
        for (int64_t i = 1; token && i <= in.n; ++i, ++out.sent) {
          std::optional<std::string> message;
          if (i == 1) message = "first";
          req.reportProgress(static_cast<double>(i), i == in.n ? std::optional<double>(in.n) : std::nullopt, message);
        }
        return TypedToolResult<CountOut>{std::nullopt, out, std::nullopt};
      });

  addTypedTool<NoArguments, BlockOut>(
      server, def("block", "", "", {}, nullptr, {}), [probe](ToolRequest& req, const NoArguments&) {
        ++probe->started;
        // A child of the request's context that the gate can end as well, so one wait covers both
        // ways out.
        Context either = req.ctx.withCancel();
        auto open = probe->gate.onCancel([either] { either.cancel(); });
        either.wait();
        // Asks the request's context, not the child, which is done in either case. If both have
        // ended, the call counts as cancelled.
        bool cancelled = req.ctx.done();
        if (cancelled) ++probe->sawCancel;
        ++probe->finished;
        return TypedToolResult<BlockOut>{std::nullopt, BlockOut{cancelled}, std::nullopt};
      });

  addTypedTool<NoArguments, ConfirmOut>(
      server, def("confirm", "", "", {}, nullptr, {}), [](ToolRequest& req, const NoArguments&) {
        auto answer = req.session->elicit(req.ctx, "Proceed?", confirmSchema());
        // A failed question becomes a tool error, with an empty ConfirmOut in the value's place.
        if (!answer) return TypedToolResult<ConfirmOut>{std::nullopt, {}, answer.error()};
        return TypedToolResult<ConfirmOut>{std::nullopt, ConfirmOut{answer->action, answer->content}, std::nullopt};
      });
}

}  // namespace quenra::mcp::testing_support
