#pragma once

// Turns one line from the client into a JSON value without ever failing on the stack or on text
// that a client wrote slightly wrong:
//  - nesting is counted while parsing (the parser itself does not recurse); containers deeper than
//    the limit are not built but replaced by null and reported, so the message can still be
//    answered by its id;
//  - strings holding invalid UTF-8 or lone UTF-16 surrogate escapes (what a client writes when it
//    cuts a string inside an emoji) are read with U+FFFD in their place;
//  - a raw NUL byte is never valid JSON (the parser would take it for the end of the text).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace quenra::mcp {

struct ReadMessage {
  bool valid = false;  // false: the line is not JSON
  Json value;
  // Containers nested deeper than the limit were cut. For an array (a batch), per element.
  bool cut = false;
  std::vector<bool> cutElements;
};

ReadMessage readMessageLine(std::string_view line, std::size_t maxDepth);

// The text with each invalid UTF-8 byte inside a string replaced by U+FFFD and each lone
// surrogate escape by \ufffd; nothing when there was nothing to replace.
std::optional<std::string> replaceInvalidStringText(std::string_view text);

}  // namespace quenra::mcp
