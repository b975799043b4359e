#pragma once

// A line-based unified diff: a Myers shortest edit script over the lines of two texts, grouped into
// hunks with a few lines of context, written the way `diff -u` writes them.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenra::files {

inline constexpr int kDiffContextLines = 3;

// The lines the diff compares: "\r\n" becomes "\n", the text is split after each "\n", and the last
// piece gets a "\n" appended (every piece is then a complete line).
std::vector<std::string> splitDiffLines(std::string_view text);

// One run of the edit script, in difflib's terms: lines [oldBegin, oldEnd) of the old text become
// lines [newBegin, newEnd) of the new one.
struct DiffOp {
  enum Tag { Equal, Replace, Delete, Insert };
  Tag tag;
  size_t oldBegin, oldEnd, newBegin, newEnd;
};

// The edit script between two line lists, with equal and changed runs alternating.
std::vector<DiffOp> diffLines(const std::vector<std::string>& oldLines, const std::vector<std::string>& newLines);

// "--- path" and "+++ path" headers, then the hunks; empty when the texts have the same lines.
Result<std::string> unifiedDiff(std::string_view oldText, std::string_view newText, std::string_view path);

}  // namespace quenra::files
