/*
 * Answers a grep request by checking its input, resolving the search root and then taking one of
 * two paths. A root that is no directory is searched on the calling thread with a single grepFile
 * call. For a directory, the walk hands files to a GrepSearch as it finds them and may lend it
 * idle helper threads. Once the walk has returned, finish puts the files in order and collects the
 * matches, and the list is cut to the reply budget. Unreadable files fail a single-file request
 * but are only counted in a directory search.
 */
#include "files/grep_files.h"

#include <algorithm>

#include "core/format.h"
#include "core/reply_budget.h"
#include "core/validation.h"
#include "files/glob.h"
#include "files/grep_file.h"
#include "files/grep_search.h"
#include "platform/cpu.h"
#include "platform/path.h"

namespace quenra::files {

const std::string_view kGrepFilesDescription =
    "Search file content using a regular expression pattern. The pattern is matched against individual lines, so "
    "a match cannot span lines. Returns only the paths of files containing at least one match — not the matching "
    "lines, line numbers, or match counts; open a returned path with `read_files` to see the matches in context. "
    "Supports glob patterns to filter by file extension (e.g., '*.go', '*.{ts,tsx}'). Results are sorted by "
    "modification time (newest first). Respects .gitignore rules. `.git` directories are always excluded, even "
    "with include_hidden=true. On reaching `limit` the search stops early, so `truncation` reports that more "
    "matches exist without an exact `total_count`. Use `glob_files` to find files by name/path pattern instead of "
    "content.";

// Built on the first call and kept for the life of the process, so the reference stays valid.
// grepFiles still brings the limit into range itself.
const RangeMap& grepFilesRanges() {
  static const RangeMap ranges = {
      {"limit", RangeSpec{1, static_cast<double>(kGrepFilesMaxLimit), std::nullopt, std::nullopt}},
  };
  return ranges;
}

bool matchesIncludeName(std::string_view include, std::string_view name) {
  auto matched = globMatch(include, name);
  return matched && *matched;
}

namespace {

using Outcome = ToolOutcome<GrepFilesOutput>;

// Trailing separators go first, so "/a/b/" gives "b", while "/" alone gives an empty name. The
// result is a view into path and lives no longer than its storage.
std::string_view baseName(std::string_view path) {
  const auto isSeparator = [](char c) { return c == '/' || c == platform::pathSeparator(); };
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  // i stands one past the character examined, so the unsigned counter can stop at zero. For
  // "a/b.go" it stops at i = 2 and returns "b.go".
  for (size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1])) return path.substr(i);
  }
  return path;
}

// The include glob, when one counts: present and not blank. The untrimmed text is what is matched.
Result<std::optional<Glob>> compileInclude(const std::optional<std::string>& include) {
  if (!include || trimSpace(*include).empty()) return std::optional<Glob>();
  // One search on a copy finds both kinds of separator. A backslash meant as a glob escape is
  // therefore refused too.
  std::string slashed = *include;
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (slashed.find('/') != std::string::npos) {
    return fail(Error::kinded(ErrorKind::Validation,
                              strprintf("include pattern %s cannot contain a path separator: it is matched against "
                                        "each file's base name, not its path",
                                        quote(*include).c_str())));
  }
  auto glob = Glob::compile(*include);
  if (!glob) {
    return fail(Error::kinded(ErrorKind::Validation, strprintf("invalid glob pattern %s: %s", quote(*include).c_str(),
                                                               glob.error().text().c_str())));
  }
  return std::optional<Glob>(std::move(*glob));
}

// The count includes the calling thread: a setting of 40 becomes 16, which means 15 helpers.
size_t workerCount(const GrepSearchSettings& settings) {
  if (settings.workers > 0) return std::min(settings.workers, kGrepMaxWorkers);
  return std::min(platform::usableCores(), kGrepMaxWorkers);
}

// limit is printed only when moreExist is set, so other callers may pass any value.
std::string matchMessage(size_t found, const std::string& pattern, bool moreExist, int64_t limit) {
  if (moreExist) {
    return strprintf("Found %zu files matching pattern %s (limit %lld reached; more matches exist)", found,
                     quote(pattern).c_str(), static_cast<long long>(limit));
  }
  return strprintf("Found %zu files matching pattern %s", found, quote(pattern).c_str());
}

// The include glob applies even to a file named directly. A mismatch is a successful reply with no
// files, and the file is never opened.
Outcome grepSingleFile(const Context& ctx, const GrepFilesInput& in, const std::string& path, int64_t size,
                       const GrepPattern& pattern, const std::optional<Glob>& include) {
  if (include && !include->matches(baseName(path))) {
    GrepFilesOutput out;
    out.message =
        strprintf("File %s does not match include pattern %s", quote(path).c_str(), quote(*in.include).c_str());
    return Outcome::ok(std::move(out));
  }
  GrepScratch scratch;
  GrepFileResult found = grepFile(ctx, path, pattern, scratch, size);
  if (found.error) {
    // grepFile reports an ended context as an error as well, so this comes first; otherwise a
    // cancelled request would be reported as an unreadable file.
    if (auto err = ctx.err()) return Outcome::failed(*err);
    if (found.permissionDenied)
      return Outcome::failed(Error::kinded(ErrorKind::IO, "permission denied: " + path, *found.error));
    return Outcome::failed(Error::kinded(ErrorKind::IO, "cannot read file: " + path, *found.error));
  }
  GrepFilesOutput out;
  // A binary file ends up like one without a match: success with zero files.
  if (found.outcome == GrepOutcome::Match) out.files.push_back(path);
  out.fileCount = static_cast<int64_t>(out.files.size());
  out.message = matchMessage(out.files.size(), in.pattern, false, 0);
  return Outcome::ok(std::move(out));
}

Outcome grepDirectory(const Context& ctx, const GrepFilesInput& in, const std::string& root, const GrepPattern& pattern,
                      const std::optional<Glob>& include, int64_t limit, const GrepSearchSettings& settings) {
  std::string prefix = platform::cleanPath(root);
  // GrepSearch stores paths without this prefix: under "/src/app/", "/src/app/a.go" is kept as
  // "a.go". Paths that do not start with it are kept whole, so it affects memory, not results.
  if (!prefix.empty() && prefix.back() != '/' && prefix.back() != platform::pathSeparator()) prefix += '/';
  const size_t workers = workerCount(settings);
  GrepSearch search(ctx, pattern, include, limit, workers, std::move(prefix));
  int64_t inaccessible = 0;
  bool capped = false;
  WalkOptions options;
  options.includeHidden = in.includeHidden.value_or(false);
  // Sorted newest first by the search, exactly as the walk would, after it has seen every file.
  options.sortByModTime = false;
  options.ctx = ctx;
  options.inaccessible = &inaccessible;
  options.scanCapped = &capped;
  // offer adds jobs without a lock, so calls to it must not overlap. searchAhead can run alongside
  // because it takes only published jobs: after 13 files, the helpers see the first 8.
  options.onEntry = [&search](const FileInfo& file) { search.offer(file); };
  options.keepEntries = false;  // the search keeps what it needs of each file
  if (workers > 1) {
    // The walk's helpers search the files found so far whenever they have no directory to list.
    options.helperThreads = static_cast<int>(workers - 1);
    // Each call searches at most one file. It returns false when no published file is left to take
    // or when more matches than the limit have already been found.
    options.sideWork = [&search] { return search.searchAhead(); };
  }
  // Files the include glob rejects are only counted, so they need no stat.
  if (include) options.wantsFileInfo = [&include](std::string_view name) { return include->matches(name); };
  auto walked = walkSearchRoot(root, options);
  if (!walked) return Outcome::failed(walked.error());
  // Must follow the walk, since it sorts every file offered. It fails only when the context has
  // ended.
  auto searched = search.finish();
  if (!searched) return Outcome::failed(searched.error());

  GrepFilesOutput out;
  out.files = std::move(searched->files);
  const size_t budget = settings.replyBudget > 0 ? settings.replyBudget : structuredOutputBudget();
  const size_t fitting = stringsWithinCost(out.files, budget);
  const bool overBudget = fitting < out.files.size();
  // The list is newest first, so the oldest matches are dropped. If 60 of 100 paths fit, fileCount
  // is 60 and truncation is set.
  out.files.resize(fitting);
  out.fileCount = static_cast<int64_t>(out.files.size());
  const bool moreExist = searched->moreExist || overBudget;
  const bool someInaccessible = searched->fileErrors + inaccessible > 0;
  if (moreExist || capped || someInaccessible) {
    out.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
  }
  // Passes the search's own flag, not the combined one: a list cut only by the budget has not
  // reached the limit and gets its own note.
  out.message = matchMessage(out.files.size(), in.pattern, searched->moreExist, limit);
  if (overBudget) out.message += replyBudgetNote();
  if (capped) out.message += scanCappedNote();
  if (someInaccessible) out.message += " (some paths inaccessible)";
  return Outcome::ok(std::move(out));
}

}  // namespace

ToolOutcome<GrepFilesOutput> grepFiles(const Context& ctx, const GrepFilesInput& in) {
  return grepFiles(ctx, in, GrepSearchSettings{});
}

ToolOutcome<GrepFilesOutput> grepFiles(const Context& ctx, const GrepFilesInput& in,
                                       const GrepSearchSettings& settings) {
  if (auto err = ctx.err()) return Outcome::failed(*err);
  if (auto err = requireField("pattern", in.pattern)) return Outcome::failed(*err);
  auto pattern = GrepPattern::compile(in.pattern);
  if (!pattern) {
    return Outcome::failed(Error::kinded(ErrorKind::Validation, "invalid regex pattern: " + pattern.error().text()));
  }
  // Resolved before the include glob is compiled, so when both are bad the path error is the one
  // returned.
  auto root = resolveSearchRoot(in.path);
  if (!root) return Outcome::failed(root.error());

  int64_t limit = in.limit.value_or(kGrepFilesDefaultLimit);
  // Zero and negative limits mean the default, not the minimum: -5 becomes 100, while 5000 is cut
  // to 2000.
  if (limit < 1) limit = kGrepFilesDefaultLimit;
  limit = std::min(limit, kGrepFilesMaxLimit);
  auto include = compileInclude(in.include);
  if (!include) return Outcome::failed(include.error());

  if (root->stat.type != platform::EntryType::Directory) {
    return grepSingleFile(ctx, in, root->path, root->stat.size, *pattern, *include);
  }
  return grepDirectory(ctx, in, root->path, *pattern, *include, limit, settings);
}

}  // namespace quenra::files
