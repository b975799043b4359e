/*
 * Writes a tool result straight into the text of a JSON-RPC response, held as a list of pieces
 * that is joined only on request. The parts around the structured content are written first, so
 * that their length can be taken off the limit before the structured content is written. A line
 * over the limit, or one whose content was rejected, comes back with its size but no pieces.
 */
#include "mcp/answer_line.h"

namespace quenra::mcp {

size_t AnswerLine::size() const {
  size_t n = 0;
  for (const auto& p : pieces) n += p.size();
  return n;
}

std::string AnswerLine::joined() && {
  if (pieces.size() == 1) return std::move(pieces.front());
  std::string out;
  out.reserve(size());
  for (const auto& p : pieces) out += p;
  pieces.clear();
  return out;
}

WrittenResult writeResultLine(const Json& id, CallToolResult result, size_t limit) {
  const bool structured = result.hasStructuredContent();
  const bool twin = structured && result.textFromStructured && result.content.empty();
  std::string head = "{\"id\":";
  appendJson(head, id);
  head += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[";
  std::string middle;  // what comes between the twin (or the content items) and the structured content
  if (twin) {
    head += "{\"text\":\"";
    middle = "\",\"type\":\"text\"}";
  } else {
    bool first = true;
    for (const Json& item : result.content) {
      if (!first) head += ',';
      first = false;
      appendJson(head, item);
    }
  }
  result.content = Json();
  middle += ']';
  if (result.isError) middle += ",\"isError\":true";
  if (structured) middle += ",\"structuredContent\":";
  const std::string tail = "}}";

  // With a limit of 1000 and 120 bytes of fixed text, the output gets 880. When the fixed text
  // alone reaches the limit it gets 0, which keeps the unsigned subtraction from wrapping around.
  const size_t fixed = head.size() + middle.size() + tail.size();
  jsontext::Output out(twin, fixed < limit ? limit - fixed : 0);
  if (result.structuredWriter) {
    result.structuredWriter->write(out);
  } else if (result.structuredContent) {
    appendJson(out.text(), *result.structuredContent);
  }
  out.finish();
  result = CallToolResult{};  // the record is written: let it go before the line is sent

  WrittenResult written;
  written.size = fixed + out.size();
  written.rejected = out.rejected();
  if (written.size > limit || written.rejected) return written;
  AnswerLine line;
  line.pieces.reserve(5);
  line.pieces.push_back(std::move(head));
  if (twin) line.pieces.push_back(out.takeTwin());
  line.pieces.push_back(std::move(middle));
  if (structured) line.pieces.push_back(out.takeText());
  line.pieces.push_back(tail);
  written.line = std::move(line);
  return written;
}

}  // namespace quenra::mcp
