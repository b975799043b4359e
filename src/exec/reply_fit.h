#pragma once

// Cutting texts so that a tool result stays inside the reply budget. A text travels in a reply
// twice (as structured content and inside the JSON text of a content item), and characters that
// JSON escapes cost more than one byte each, so the cut is found by cost, not by length.

#include <cstddef>
#include <string_view>

namespace quenra::exec {

// What the text costs in a reply as the inside of one JSON string, counted as replyCostOfJson
// counts JSON text (twice its bytes plus one per quote and backslash); the string's two quotes
// cost kReplyCostOfQuotes more.
size_t replyCostOfText(std::string_view text);
inline constexpr size_t kReplyCostOfQuotes = 6;

// The largest n such that text.substr(0, n) costs at most maxCost and does not end inside a
// character.
size_t headWithinCost(std::string_view text, size_t maxCost);
// The smallest start such that text.substr(start) costs at most maxCost and does not begin inside
// a character.
size_t tailWithinCost(std::string_view text, size_t maxCost);

}  // namespace quenra::exec
