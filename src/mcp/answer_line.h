#pragma once

// The line that answers a tools/call, written in one pass from the result: the content items, the
// error flag, then the structured content, whose JSON text, escaped as it is written, is also the
// text item when the result has no content of its own. Keys come in the order the wire uses
// (content, isError, structuredContent), so the line is the one dumpJson writes for the same
// message, without the message being built as a value.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "mcp/protocol.h"

namespace quenra::mcp {

// A line as the pieces it is written in: the two copies of a large structured content go out
// without being joined first.
struct AnswerLine {
  std::vector<std::string> pieces;

  size_t size() const;
  std::string joined() &&;
};

struct WrittenResult {
  std::optional<AnswerLine> line;  // nothing when it would have been longer than the limit
  size_t size = 0;                 // the line's length, also when it was not kept
  // The structured content held a value its schema does not admit.
  std::optional<std::string> rejected;
};

// The answer with this result; the result (and the record behind it) is released once written.
WrittenResult writeResultLine(const Json& id, CallToolResult result, size_t limit);

}  // namespace quenra::mcp
