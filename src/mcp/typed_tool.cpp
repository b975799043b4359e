/*
 * Ends a typed tool call whose output is encoded to JSON and checked in full, giving either a tool
 * result or a protocol error.
 */
#include "mcp/typed_tool.h"

namespace quenra::mcp {

ToolCallOutcome finishTypedCall(std::optional<CallToolResult> prepared, std::optional<Error> error,
                                const Json& outputSchema, const std::function<Json()>& encodeOutput) {
  // A handler's error wins over prepared content, and the output is then neither encoded nor
  // checked.
  if (error) return CallToolResult::errorText(error->text());
  CallToolResult result = prepared ? std::move(*prepared) : CallToolResult{};
  Json structured;
  try {
    structured = encodeOutput();
  } catch (const std::exception& e) {
    return ProtocolError{kInternalError, std::string("marshaling output: ") + e.what()};
  }
  // A reason comes back only on a mismatch; prepared content is then dropped with the result.
  if (auto reason = validateAgainstSchema(outputSchema, structured)) {
    return ProtocolError{kInternalError, "validating tool output: " + *reason};
  }
  result.structuredContent = std::move(structured);
  result.textFromStructured = true;
  return result;
}

}  // namespace quenra::mcp
