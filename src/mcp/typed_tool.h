#pragma once

// Tools whose arguments and structured output are described records (core/record.h).
//
// The wrapper validates the arguments against the input schema ("validating \"arguments\": ..."),
// decodes them into the input record, runs the handler, and then turns its answer into the result:
// an error becomes an error result with the error's text; otherwise the output record is encoded,
// validated against the output schema and sent as structured content, with the same JSON as a text
// item when the handler prepared no content of its own.

#include <functional>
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

// Finishes a call from the handler's answer and the encoded output; shared by every typed tool.
ToolCallOutcome finishTypedCall(std::optional<CallToolResult> prepared, std::optional<Error> error,
                                const Json& outputSchema, const std::function<Json()>& encodeOutput);

template <class In, class Out>
void addTypedTool(Server& server, ToolDefinition definition, TypedToolHandler<In, Out> handler) {
  if (definition.inputSchema.is_null()) definition.inputSchema = record::schemaFor<In>();
  if (!definition.outputSchema) definition.outputSchema = record::schemaFor<Out>();
  Json inputSchema = definition.inputSchema;
  Json outputSchema = *definition.outputSchema;
  auto wrapped = [inputSchema, outputSchema, handler = std::move(handler)](ToolRequest& request,
                                                                           Json arguments) -> ToolCallOutcome {
    applySchemaDefaults(inputSchema, arguments);
    if (auto reason = validateAgainstSchema(inputSchema, arguments)) {
      return CallToolResult::errorText("validating \"arguments\": " + *reason);
    }
    auto input = record::fromJson<In>(arguments);
    if (!input) return CallToolResult::errorText(input.error().text());
    TypedToolResult<Out> r = handler(request, *input);
    return finishTypedCall(std::move(r.prepared), std::move(r.error), outputSchema,
                           [&r] { return record::toJsonConsuming(r.output); });
  };
  server.addTool(std::move(definition), std::move(wrapped));
}

}  // namespace quenra::mcp

