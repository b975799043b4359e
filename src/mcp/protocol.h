#pragma once

// The MCP shapes this library speaks, as plain records.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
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

struct CallToolResult {
  Json content = Json::array();
  std::optional<Json> structuredContent;
  bool isError = false;

  static CallToolResult errorText(std::string text);
  // Marks the result as an error, adding the text as its content when it has none yet.
  void markError(const std::string& text);
  // Moves the content out: a result can be megabytes of text.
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
