/*
 * Declares what list_dir takes and returns, and builds its tool entry. listDirTool binds the name,
 * description, handler and ranges, while the Describe specializations at the end map the C++
 * members to their outward names and descriptions. The depth ceiling serves both the range map and
 * the clamp in listDir, so those two stay in step.
 */
#pragma once

// The list_dir tool: the entries of a directory tree to a given depth, sorted by path.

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

// The extern is needed: a const at namespace scope would otherwise be private to one source file.
extern const std::string_view kListDirDescription;

inline constexpr int64_t kListDirDefaultEntries = 500;
inline constexpr int64_t kListDirMaxEntries = 100000;
// Counted below the immediate children: 2 reaches children, grandchildren and one level more.
inline constexpr int64_t kListDirDefaultDepth = 2;
inline constexpr int64_t kListDirMaxDepth = 20;

struct ListDirInput {
  std::string path;
  std::optional<int64_t> maxEntries;
  // Optional so that a missing value, which takes the default, differs from 0, a valid request.
  std::optional<int64_t> depth;
  std::optional<bool> includeHidden;
};

struct DirEntry {
  std::string path;
  std::string name;
  bool isDir = false;
  std::optional<int64_t> size;  // files only
  std::string modified;         // RFC 3339, local time
};

struct ListDirOutput {
  std::string message;
  std::vector<DirEntry> entries;
  // Entries found before any cut, so it can exceed entries.size(): 700 found under a limit of 500
  // gives 700 here.
  int64_t count = 0;
  // Also set when the scan was capped or paths were inaccessible, even if no found entry was left
  // out.
  std::optional<TruncationInfo> truncation;
};

// Schema bounds of the input: max_entries 1 to 100000, depth 0 to 20.
const RangeMap& listDirRanges();

// The entries returned are cut further where their JSON would cost more than the reply budget
// (structuredOutputBudget) or the given one.
ToolOutcome<ListDirOutput> listDir(const Context& ctx, const ListDirInput& in);
ToolOutcome<ListDirOutput> listDir(const Context& ctx, const ListDirInput& in, size_t replyBudget);

inline auto listDirTool() {
  // The typed pointer picks the two-argument overload; &listDir alone would be ambiguous.
  ToolOutcome<ListDirOutput> (*handler)(const Context&, const ListDirInput&) = &listDir;
  return toolSpec<ListDirInput, ListDirOutput>("list_dir", std::string(kListDirDescription), handler,
                                                listDirRanges());
}

}  // namespace quenra::files

template <>
struct quenra::record::Describe<quenra::files::ListDirInput> {
  using T = quenra::files::ListDirInput;
  // The numbers in these texts are plain words and do not follow the constants above; change both
  // together.
  static constexpr auto fields =
      std::tuple{field("path", &T::path, "Absolute directory path to list"),
                 field("max_entries", &T::maxEntries,
                       "Maximum number of entries to return before truncation metadata is added (default: 500)"),
                 field("depth", &T::depth, "Recursion depth (default: 2, max: 20). 0 = immediate children only"),
                 field("include_hidden", &T::includeHidden, quenra::files::kIncludeHiddenDescription)};
};

template <>
struct quenra::record::Describe<quenra::files::DirEntry> {
  using T = quenra::files::DirEntry;
  // A key added or renamed here must also go into the JSON skeleton in replyCostOf.
  static constexpr auto fields = std::tuple{field("path", &T::path, "Full path to the entry"),
                                            field("name", &T::name, "Name of the file or directory"),
                                            field("is_dir", &T::isDir, "Whether this entry is a directory"),
                                            field("size", &T::size, "Size in bytes. Nil for directories"),
                                            field("modified", &T::modified, "Last modified time in RFC3339 format")};
};

template <>
struct quenra::record::Describe<quenra::files::ListDirOutput> {
  using T = quenra::files::ListDirOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("entries", &T::entries, "Directory entries"), field("count", &T::count, "Total number of entries found"),
      field("truncation", &T::truncation, "Truncation metadata when more entries exist beyond the returned set")};
};
