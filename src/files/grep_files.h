#pragma once

// The grep_files tool: the files under a path (or the one file) that hold a line matching a regular
// expression, newest first.

#include <cstddef>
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

extern const std::string_view kGrepFilesDescription;

inline constexpr int64_t kGrepFilesDefaultLimit = 100;
inline constexpr int64_t kGrepFilesMaxLimit = 2000;
// Files are searched on at most this many threads at once.
inline constexpr size_t kGrepMaxWorkers = 16;

struct GrepFilesInput {
  std::string pattern;
  std::string path;
  std::optional<std::string> include;
  std::optional<int64_t> limit;
  std::optional<bool> includeHidden;
};

struct GrepFilesOutput {
  std::string message;
  std::vector<std::string> files;
  int64_t fileCount = 0;
  std::optional<TruncationInfo> truncation;
};

// Schema bounds of the input: limit 1 to 2000.
const RangeMap& grepFilesRanges();

ToolOutcome<GrepFilesOutput> grepFiles(const Context& ctx, const GrepFilesInput& in);

// How the files of a directory are searched; the result never depends on it. workers 0 picks one per
// core (at most kGrepMaxWorkers); 1 searches on the calling thread only.
// replyBudget 0 is the reply budget of the process (structuredOutputBudget); the paths returned are
// cut further where they would cost more.
struct GrepSearchSettings {
  size_t workers = 0;
  size_t replyBudget = 0;
};
ToolOutcome<GrepFilesOutput> grepFiles(const Context& ctx, const GrepFilesInput& in,
                                       const GrepSearchSettings& settings);

inline auto grepFilesTool() {
  ToolOutcome<GrepFilesOutput> (*handler)(const Context&, const GrepFilesInput&) = &grepFiles;
  return toolSpec<GrepFilesInput, GrepFilesOutput>("grep_files", std::string(kGrepFilesDescription), handler,
                                                    grepFilesRanges());
}

// Whether the include glob matches a file's base name; a malformed glob matches nothing.
bool matchesIncludeName(std::string_view include, std::string_view name);

}  // namespace quenra::files

template <>
struct quenra::record::Describe<quenra::files::GrepFilesInput> {
  using T = quenra::files::GrepFilesInput;
  static constexpr auto fields = std::tuple{
      field("pattern", &T::pattern,
            "Regex pattern to search for. Uses RE2 syntax (the syntax of Go's regexp package and ripgrep) — no "
            "lookbehind, no backreferences"),
      field("path", &T::path, "Absolute path to a directory or file to search in"),
      field("include", &T::include,
            "Glob pattern to filter files by name (e.g. '*.go', '*.{ts,tsx}'). Matched against each file's base "
            "name. Omit or leave empty to search all non-binary files under 'path'"),
      field("limit", &T::limit, "Maximum number of matching files to return (default: 100, max: 2000)"),
      field("include_hidden", &T::includeHidden, quenra::files::kIncludeHiddenDescription)};
};

template <>
struct quenra::record::Describe<quenra::files::GrepFilesOutput> {
  using T = quenra::files::GrepFilesOutput;
  static constexpr auto fields =
      std::tuple{field("message", &T::message, "Human-readable status message"),
                 field("files", &T::files, "Paths of files containing matches"),
                 field("file_count", &T::fileCount, "Number of matching files returned"),
                 field("truncation", &T::truncation,
                       "Truncation metadata when more matching files exist beyond the returned set")};
};
