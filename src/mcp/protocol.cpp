/*
 * Turns tool definitions and call results into JSON objects, and ranks log levels. Optional
 * members are left out when unset rather than written as null.
 */
#include "mcp/protocol.h"

namespace quenra::mcp {

Json toolDefinitionToJson(const ToolDefinition& tool) {
  Json out = {{"name", tool.name}, {"inputSchema", tool.inputSchema}};
  if (!tool.title.empty()) out["title"] = tool.title;
  if (!tool.description.empty()) out["description"] = tool.description;
  if (tool.outputSchema) out["outputSchema"] = *tool.outputSchema;
  Json annotations = Json::object();
  const auto& a = tool.annotations;
  if (a.readOnlyHint) annotations["readOnlyHint"] = true;
  if (a.destructiveHint) annotations["destructiveHint"] = *a.destructiveHint;
  if (a.idempotentHint) annotations["idempotentHint"] = true;
  if (a.openWorldHint) annotations["openWorldHint"] = *a.openWorldHint;
  if (!annotations.empty()) out["annotations"] = std::move(annotations);
  return out;
}

Json textContent(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

CallToolResult CallToolResult::errorText(std::string text) {
  CallToolResult r;
  r.markError(text);
  return r;
}

void CallToolResult::markError(const std::string& text) {
  // Content that is already there is kept and the text is dropped; errorText() starts from an
  // empty result, so there the text becomes the only item.
  if (content.empty()) content.push_back(textContent(text));
  isError = true;
}

Json CallToolResult::toJson() && {
  if (structuredWriter) {
    jsontext::Output text;
    structuredWriter->write(text);
    // Reading the text back lets the steps below deal with structuredContent alone. Text that does
    // not parse becomes null, and the writer replaces a value that was already set.
    structuredContent = parseJson(text.takeText()).value_or(Json());
    structuredWriter.reset();
  }
  // Has to run before the moves below, which take both the content and the structured value out of
  // the result.
  if (textFromStructured && content.empty() && structuredContent) content.push_back(textContent(dumpJson(*structuredContent)));
  Json out = Json::object();
  out["content"] = std::move(content);
  if (structuredContent) out["structuredContent"] = std::move(*structuredContent);
  if (isError) out["isError"] = true;
  return out;
}

// The position in the list is the rank: "error" gives 4. The match is exact, so "Error" gives -1.
int logLevelSeverity(std::string_view level) {
  static constexpr std::array<std::string_view, 8> levels = {"debug",    "info",  "notice", "warning",
                                                             "error",    "critical", "alert", "emergency"};
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] == level) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace quenra::mcp
