#pragma once

// Tools whose arguments and structured output are described records (core/record.h).
//
// The wrapper validates the arguments against the input schema ("validating \"arguments\": ..."),
// decodes them into the input record, runs the handler, and then turns its answer into the result:
// an error becomes an error result with the error's text; otherwise the output record is the
// structured content, with the same JSON as a text item when the handler prepared no content of
// its own.
//
// Checking the output against its schema: when the tool's output schema is the one generated from
// the output record, the record cannot break it (every required key is written, no other key is,
// every value has its member's type and none is null), so the record is written straight to the
// answer line, and the writer checks the one thing a member can still get wrong, a number JSON
// cannot hold. Any other output schema is checked in full on the encoded value.

#include <functional>
#include <memory>
#include <optional>

#include "core/record.h"
#include "core/tool_types.h"
#include "mcp/schema_validator.h"
#include "mcp/server.h"

namespace quenra::mcp {

template <class Out>
struct TypedToolResult {
  std::optional<CallToolResult> prepared;  // content (and error flag) chosen by the handler
  Out output{};
  std::optional<Error> error;  // when set, the call is answered with this error's text only
};

template <class In, class Out>
using TypedToolHandler = std::function<TypedToolResult<Out>(ToolRequest& request, const In& input)>;

// A record for tools that take no arguments: its schema is the empty object schema.
using NoArguments = quenra::NoArguments;

// An output record as structured content, written when the answer is.
template <class Out>
class RecordContent final : public StructuredContent {
 public:
  explicit RecordContent(Out out) : out_(std::move(out)) {}
  void write(jsontext::Output& out) const override { record::writeJson(out, out_); }

 private:
  Out out_;
};

// Finishes a call whose output is checked in full against its schema (encodeOutput builds the
// value); shared by every typed tool.
ToolCallOutcome finishTypedCall(std::optional<CallToolResult> prepared, std::optional<Error> error,
                                const Json& outputSchema, const std::function<Json()>& encodeOutput);

// Finishes a call whose output record is written straight to the answer.
template <class Out>
ToolCallOutcome finishRecordCall(TypedToolResult<Out>&& r) {
  if (r.error) return CallToolResult::errorText(r.error->text());
  CallToolResult result = r.prepared ? std::move(*r.prepared) : CallToolResult{};
  result.structuredWriter = std::make_shared<RecordContent<Out>>(std::move(r.output));
  result.textFromStructured = true;
  return result;
}

template <class In, class Out>
void addTypedTool(Server& server, ToolDefinition definition, TypedToolHandler<In, Out> handler) {
  if (definition.inputSchema.is_null()) definition.inputSchema = record::schemaFor<In>();
  if (!definition.outputSchema) definition.outputSchema = record::schemaFor<Out>();
  Json inputSchema = definition.inputSchema;
  Json outputSchema = *definition.outputSchema;
  const bool outputSchemaIsGenerated = outputSchema == record::schemaFor<Out>();
  auto wrapped = [inputSchema, outputSchema, outputSchemaIsGenerated, handler = std::move(handler)](
                     ToolRequest& request, Json arguments) -> ToolCallOutcome {
    applySchemaDefaults(inputSchema, arguments);
    if (auto reason = validateAgainstSchema(inputSchema, arguments)) {
      return CallToolResult::errorText("validating \"arguments\": " + *reason);
    }
    auto input = record::fromJson<In>(arguments);
    if (!input) return CallToolResult::errorText(input.error().text());
    TypedToolResult<Out> r = handler(request, *input);
    if (outputSchemaIsGenerated) return finishRecordCall(std::move(r));
    return finishTypedCall(std::move(r.prepared), std::move(r.error), outputSchema,
                           [&r] { return record::toJsonConsuming(r.output); });
  };
  server.addTool(std::move(definition), std::move(wrapped));
}

}  // namespace quenra::mcp
