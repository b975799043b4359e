#pragma once

// The opening steps that list_dir, glob_files and grep_files share: the root path's checks, its
// status, and the walk with its failure wrapped the same way for all three.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "files/walk.h"
#include "platform/fs.h"

namespace quenra::files {

inline constexpr std::string_view kIncludeHiddenDescription =
    "Include hidden files and directories (names beginning with '.'). Defaults to false, which excludes hidden "
    "entries; set true to include them";

struct SearchRoot {
  std::string path;  // tilde expanded
  platform::FileStat stat;
};

// The path must be given and absolute after tilde expansion, and its status readable: a missing path
// is NotFound "path not found: %s", any other failure IO "cannot access path: %s" with the cause.
Result<SearchRoot> resolveSearchRoot(std::string_view path);

// Validation "path is not a directory: %s" unless the root is a directory.
std::optional<Error> requireDirectory(const SearchRoot& root);

// The walk, with a cancellation wrapped as "failed to walk directory: %w".
Result<std::vector<FileInfo>> walkSearchRoot(const std::string& root, const WalkOptions& options);

// The message note of a walk that stopped at the scan cap.
std::string scanCappedNote();

// The message note of a result that was cut to fit the reply budget.
std::string replyBudgetNote();

}  // namespace quenra::files
