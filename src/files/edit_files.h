#pragma once

// The edit_files tool: ordered exact-string replacements in one existing file, matched in a view of
// the file where "\r\n" reads as "\n", with a unified diff of the change.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::files {

extern const std::string_view kEditFilesDescription;

inline constexpr int64_t kMaxEditFileBytes = 10485760;
inline constexpr size_t kDiffCapBytes = 262144;
inline constexpr std::string_view kDiffTruncationMarker = "\n... [diff truncated: exceeded 256KB]\n";

struct EditOperation {
  std::string oldString;
  std::string newString;
  std::optional<bool> replaceAll;
};

struct EditFilesInput {
  std::string path;
  std::vector<EditOperation> edits;
};

struct EditFilesOutput {
  std::string message;
  std::string path;
  int64_t applied = 0;
  int64_t failed = 0;
  std::string diff;
  std::optional<TruncationInfo> truncation;
};

// Schema bounds of the input: at least one edit.
const RangeMap& editFilesRanges();

// Rewrites the file only when at least one replacement was made; edits that change nothing are
// counted in `failed`, not reported as errors.
ToolOutcome<EditFilesOutput> editFiles(const Context& ctx, const EditFilesInput& in);

inline auto editFilesTool() {
  return toolSpec<EditFilesInput, EditFilesOutput>("edit_files", std::string(kEditFilesDescription), &editFiles,
                                                    editFilesRanges());
}

// Path given and absolute, at least one edit, each with a non-empty old_string that differs from
// its new_string (byte for byte).
std::optional<Error> validateEditFilesInput(std::string_view path, const std::vector<EditOperation>& edits);

// "\r\n" when there are more "\r\n" pairs than bare "\n" characters, else "\n" (also for ties and
// texts without line feeds).
std::string_view detectLineEnding(std::string_view text);

struct Replacement {
  std::string content;
  int64_t count = 0;
};

// Replaces the first (or every) occurrence of oldText, searched in the content with each "\r\n"
// read as "\n". Every byte outside the replaced spans is kept exactly, lone "\r" included;
// occurrences never overlap.
Replacement replaceInNormalizedSpace(std::string_view content, std::string_view oldText, std::string_view newText,
                                     bool replaceAll);

// A diff longer than the cap is cut at the last line feed within it (the line feed dropped) and
// gets the truncation marker; the flag says whether that happened.
struct CappedDiff {
  std::string text;
  bool truncated = false;
};
CappedDiff capDiff(std::string diff);

}  // namespace quenra::files

template <>
struct quenra::record::Describe<quenra::files::EditOperation> {
  using T = quenra::files::EditOperation;
  static constexpr auto fields = std::tuple{
      field("old_string", &T::oldString,
            "Exact string to replace. When replace_all=false (default), ensure this string is unique in the file; "
            "only the first match is replaced"),
      field("new_string", &T::newString, "Replacement string"),
      field("replace_all", &T::replaceAll, "Replace all occurrences instead of only the first (default: false)")};
};

template <>
struct quenra::record::Describe<quenra::files::EditFilesInput> {
  using T = quenra::files::EditFilesInput;
  static constexpr auto fields =
      std::tuple{field("path", &T::path, "Absolute path to the file to edit"),
                 field("edits", &T::edits, "Ordered edit operations to apply. At least one required")};
};

template <>
struct quenra::record::Describe<quenra::files::EditFilesOutput> {
  using T = quenra::files::EditFilesOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("path", &T::path, "Edited file path"),
      field("applied", &T::applied,
            "Total number of replacements applied across all edits; a replace_all edit counts every replaced "
            "occurrence"),
      field("failed", &T::failed,
            "Number of edit operations that made no change (old_string not found, or old_string and new_string "
            "identical after newline normalization)"),
      field("diff", &T::diff, "Unified diff of the applied changes, truncated with a marker when it exceeds 256KB"),
      field("truncation", &T::truncation,
            "Truncation metadata when the diff was shortened. The file itself is always written in full")};
};
