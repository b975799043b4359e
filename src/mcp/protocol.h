#pragma once

// The MCP shapes this library speaks, as plain records.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_output.h"
#include "mcp/progress.h"

namespace quenra::mcp {

// Newest first; the first one is answered when a client asks for a version we do not know.
inline constexpr std::array<std::string_view, 4> kSupportedProtocolVersions = {
    "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// The only revision whose clients may send JSON-RPC batches.
inline constexpr std::string_view kBatchProtocolVersion = "2025-03-26";

// Messages nested deeper than this are refused: every step over a value (copying, writing,
// comparing, freeing) may take the stack once per level.
inline constexpr size_t kMaxNestingDepth = 512;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

struct Implementation {
  std::string name;
  std::string title;
  std::string version;
};

struct ToolAnnotations {
  bool readOnlyHint = false;               // written only when true
  std::optional<bool> destructiveHint;     // written whenever set
  bool idempotentHint = false;             // written only when true
  std::optional<bool> openWorldHint;       // written whenever set
};

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  ToolAnnotations annotations;
  Json inputSchema;                 // an object schema
  std::optional<Json> outputSchema;  // an object schema, when the tool has structured output
  // Not listed; how the server treats the tool's calls:
  ProgressHeartbeat heartbeat = ProgressHeartbeat::Off;  // for calls that carry a progress token
  // What the caller may change to get a smaller result ("max_entries"), named in the error that
  // replaces a result over the reply limit.
  std::string smallerResultHint;
};

Json toolDefinitionToJson(const ToolDefinition& tool);

// Structured content that writes its own JSON text when the answer is written, instead of a
// value held in CallToolResult::structuredContent (a tool's output record, written straight from
// its members).
class StructuredContent {
 public:
  virtual ~StructuredContent() = default;
  // Appends the compact JSON text; a value its schema does not admit is noted with out.reject.
  virtual void write(jsontext::Output& out) const = 0;
};

struct CallToolResult {
  Json content = Json::array();
  std::optional<Json> structuredContent;
  // Written when the answer is, in place of structuredContent.
  std::shared_ptr<const StructuredContent> structuredWriter;
  // With no content of its own, the result's one text item is the structured content's JSON text.
  bool textFromStructured = false;
  bool isError = false;

  static CallToolResult errorText(std::string text);
  // Marks the result as an error, adding the text as its content when it has none yet.
  void markError(const std::string& text);
  bool hasStructuredContent() const { return structuredContent.has_value() || structuredWriter != nullptr; }
  // The result as a JSON value, the structured content read back from its text when it writes
  // itself. The answer line is written without it (see answer_line.h); moves the content out.
  Json toJson() &&;
};

Json textContent(std::string text);

// A JSON-RPC error answered instead of a result.
struct ProtocolError {
  int code = kInternalError;
  std::string message;
};

// Severity order of the log levels ("debug" lowest); -1 for an unknown name.
int logLevelSeverity(std::string_view level);

}  // namespace quenra::mcp
