/*
 * Turns a path from the request into a checked root, walks it, and words the notes for incomplete
 * results. A caller resolves the root first, may then demand a directory, and walks last; errors
 * come back as values, from the first check that fails.
 */
#include "files/list_dir_common.h"

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/validation.h"
#include "files/paths.h"

namespace quenra::files {

Result<SearchRoot> resolveSearchRoot(std::string_view path) {
  if (auto err = requireField("path", path)) return fail(*err);
  if (auto err = requireNoNul(path)) return fail(*err);
  SearchRoot root;
  root.path = expandTilde(path);
  // Checked after expansion, so "~/src" passes when the home directory is known; when it is not,
  // the tilde stays and the path is refused.
  if (auto err = requireAbsolutePath(root.path)) return fail(*err);
  auto stat = platform::statPath(root.path);
  if (!stat) {
    if (stat.error().kind == platform::FsErrorKind::NotFound) {
      return fail(Error::kinded(ErrorKind::NotFound, "path not found: " + root.path));
    }
    return fail(Error::kinded(ErrorKind::IO, "cannot access path: " + root.path, Error::plain(stat.error().text)));
  }
  root.stat = *stat;
  return root;
}

std::optional<Error> requireDirectory(const SearchRoot& root) {
  // Relies on the status taken in resolveSearchRoot, with no second query.
  if (root.stat.type == platform::EntryType::Directory) return std::nullopt;
  return Error::kinded(ErrorKind::Validation, "path is not a directory: " + root.path);
}

Result<std::vector<FileInfo>> walkSearchRoot(const std::string& root, const WalkOptions& options) {
  auto entries = walkFiles(root, options);
  if (!entries) return fail(Error::wrapf("failed to walk directory", entries.error()));
  return entries;
}

std::string replyBudgetNote() {
  return strprintf(" (cut to fit the reply size limit of %zu bytes)", replyBudgetBytes());
}

std::string scanCappedNote() {
  return strprintf(" (directory scan capped at %zu entries; results incomplete)", kScanCap);
}

}  // namespace quenra::files
