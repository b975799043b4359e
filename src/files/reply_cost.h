#pragma once

// What pieces of a tool result cost in the reply line, computed from the raw values without
// writing them, so that tools with long outputs can cut them to fit the reply budget
// (core/reply_budget.h) as they go.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quenra::files {

// A text written as one JSON string value: its bytes, quotes included, and how many of those bytes
// are quotes or backslashes (which are escaped once more where the JSON is itself written as text).
struct JsonStringSize {
  size_t bytes = 0;
  size_t quotesAndBackslashes = 0;
};
JsonStringSize jsonStringSize(std::string_view text);

// replyCostOfJson of the text written as a JSON string: the structured copy plus the escaped one.
size_t replyCostOfJsonString(std::string_view text);

// How many of the leading texts fit in the budget as elements of a JSON array of strings.
size_t stringsWithinBudget(const std::vector<std::string>& texts, size_t budget);

}  // namespace quenra::files
