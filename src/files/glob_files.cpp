/*
 * Turns one search request into a bounded reply. The input is checked first, and a failed check
 * returns before the walk starts. The walk then yields the matches newest first and reports
 * skipped paths and an early stop through two locals it gets pointers to. The matches are cut by
 * count and then by reply cost, and what was lost on the way decides the truncation record and the
 * notes on the message.
 */
#include "files/glob_files.h"

#include <algorithm>

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/validation.h"
#include "files/glob.h"

namespace quenra::files {

const std::string_view kGlobFilesDescription =
    "Find files by name or path pattern using glob syntax with ** support. Returns matching file paths sorted by "
    "modification time (newest first). Respects .gitignore rules. `.git` directories are always excluded, even "
    "with include_hidden=true. Use `grep_files` to search file content by regex instead.";

const RangeMap& globFilesRanges() {
  static const RangeMap ranges = {
      {"limit", RangeSpec{1, static_cast<double>(kGlobFilesMaxLimit), std::nullopt, std::nullopt}},
  };
  return ranges;
}

ToolOutcome<GlobFilesOutput> globFiles(const Context& ctx, const GlobFilesInput& in) {
  return globFiles(ctx, in, structuredOutputBudget());
}

ToolOutcome<GlobFilesOutput> globFiles(const Context& ctx, const GlobFilesInput& in, size_t replyBudget) {
  using Outcome = ToolOutcome<GlobFilesOutput>;
  if (auto err = ctx.err()) return Outcome::failed(*err);
  if (auto err = requireField("pattern", in.pattern)) return Outcome::failed(*err);
  // Only the error counts here: a pattern that compiles but does not match "dummy" gives false,
  // which is still a valid result.
  if (auto valid = globMatch(in.pattern, "dummy"); !valid) {
    return Outcome::failed(Error::kinded(
        ErrorKind::Validation,
        strprintf("invalid glob pattern %s: %s", quote(in.pattern).c_str(), valid.error().text().c_str())));
  }
  auto root = resolveSearchRoot(in.path);
  if (!root) return Outcome::failed(root.error());
  if (auto err = requireDirectory(*root)) return Outcome::failed(*err);

  int64_t limit = in.limit.value_or(kGlobFilesDefaultLimit);
  // A given limit below 1 means the default, so 0 and -5 both become 100, while 50000 is lowered
  // to 10000 next. The result is positive, which the cast to size_t below relies on.
  if (limit < 1) limit = kGlobFilesDefaultLimit;
  limit = std::min(limit, kGlobFilesMaxLimit);

  int64_t inaccessible = 0;
  bool capped = false;
  WalkOptions options;
  options.includeHidden = in.includeHidden.value_or(false);
  options.pattern = in.pattern;
  options.sortByModTime = true;
  options.ctx = ctx;
  options.inaccessible = &inaccessible;
  options.scanCapped = &capped;
  auto found = walkSearchRoot(root->path, options);
  if (!found) return Outcome::failed(found.error());

  // Counted before any cut, so the message can report all matches the walk returned.
  const auto matched = static_cast<int64_t>(found->size());
  GlobFilesOutput out;
  const size_t wanted = std::min(found->size(), static_cast<size_t>(limit));
  out.files.reserve(wanted);
  for (size_t i = 0; i < wanted; ++i) out.files.push_back(std::move((*found)[i].path));
  // The budget applies to what the limit left, and the front is kept, so the newest paths survive.
  // With 500 matches, a limit of 100 and room for 80, fileCount is 80 and the message says 500
  // found, returning 80.
  const size_t fitting = stringsWithinCost(out.files, replyBudget);
  const bool overBudget = fitting < out.files.size();
  out.files.resize(fitting);
  out.fileCount = static_cast<int64_t>(out.files.size());
  const bool cut = out.fileCount < matched;
  if (cut || capped || inaccessible > 0) {
    out.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
    // After a capped scan the matches seen may not be all there are, so no total is given.
    if (cut && !capped) out.truncation->totalCount = matched;
  }

  out.message = strprintf("Found %lld files matching %s in %s", static_cast<long long>(matched),
                          quote(in.pattern).c_str(), root->path.c_str());
  if (cut) out.message += strprintf(" (returning %lld, truncated)", static_cast<long long>(out.fileCount));
  if (overBudget) out.message += replyBudgetNote();
  if (capped) out.message += scanCappedNote();
  if (inaccessible > 0) out.message += strprintf(" (%lld paths inaccessible)", static_cast<long long>(inaccessible));
  return Outcome::ok(std::move(out));
}

}  // namespace quenra::files
