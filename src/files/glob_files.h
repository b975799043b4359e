/*
 * Defines what goes into and comes out of the search, and packs it for registration as a tool. The
 * Describe specializations at the end tie each struct member to its outside name and help text,
 * while globFilesTool joins the two structs, the handler and the range table into one spec.
 */
#pragma once

// The glob_files tool: files whose path relative to the root matches a glob, newest first.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"
#include "files/list_dir_common.h"

namespace quenra::files {

extern const std::string_view kGlobFilesDescription;

// The help text of "limit" below spells out both numbers, so a change to either constant has to be
// repeated there.
inline constexpr int64_t kGlobFilesDefaultLimit = 100;
inline constexpr int64_t kGlobFilesMaxLimit = 10000;

// An absent limit becomes 100 and an absent includeHidden counts as false.
struct GlobFilesInput {
  std::string pattern;
  std::string path;
  std::optional<int64_t> limit;
  std::optional<bool> includeHidden;
};

// fileCount is the size of files after all cuts, not the number of matches. truncation is also set
// when the scan was capped or paths were inaccessible, even if no match was dropped; totalCount is
// filled only when matches were cut and the scan was not capped.
struct GlobFilesOutput {
  std::string message;
  std::vector<std::string> files;
  int64_t fileCount = 0;
  std::optional<TruncationInfo> truncation;
};

// Schema bounds of the input: limit 1 to 10000.
const RangeMap& globFilesRanges();

// The paths returned are cut further where they would cost more than the reply budget
// (structuredOutputBudget) or the given one.
ToolOutcome<GlobFilesOutput> globFiles(const Context& ctx, const GlobFilesInput& in);
ToolOutcome<GlobFilesOutput> globFiles(const Context& ctx, const GlobFilesInput& in, size_t replyBudget);

inline auto globFilesTool() {
  // globFiles is overloaded, so the pointer's type is what selects the form without a budget
  // argument.
  ToolOutcome<GlobFilesOutput> (*handler)(const Context&, const GlobFilesInput&) = &globFiles;
  return toolSpec<GlobFilesInput, GlobFilesOutput>("glob_files", std::string(kGlobFilesDescription), handler,
                                                    globFilesRanges());
}

}  // namespace quenra::files

// Stands outside quenra::files because a specialization must be declared in a namespace that
// encloses its template.
template <>
struct quenra::record::Describe<quenra::files::GlobFilesInput> {
  using T = quenra::files::GlobFilesInput;
  static constexpr auto fields =
      std::tuple{field("pattern", &T::pattern,
                       "Glob pattern matched against file paths under 'path'. Supports ** for recursive matching, e.g. "
                       "'**/*.go' or 'src/**/*.{ts,tsx}'"),
                 field("path", &T::path, "Absolute directory path to search in"),
                 field("limit", &T::limit,
                       "Maximum number of files to return (default: 100, max: 10000). Excess matches are omitted; "
                       "truncation.total_count reports the full match count"),
                 field("include_hidden", &T::includeHidden, quenra::files::kIncludeHiddenDescription)};
};

template <>
struct quenra::record::Describe<quenra::files::GlobFilesOutput> {
  using T = quenra::files::GlobFilesOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"), field("files", &T::files, "Matched file paths"),
      field("file_count", &T::fileCount, "Number of files returned"),
      field("truncation", &T::truncation, "Truncation metadata when more matches exist beyond the returned set")};
};
