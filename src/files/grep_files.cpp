#include "files/grep_files.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "core/validation.h"
#include "files/glob.h"
#include "files/grep_file.h"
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

// The files searched before any worker thread is started: with a common pattern and the default
// limit the search is often over by then, and starting threads would cost more than it saves.
constexpr size_t kSequentialPrefix = 32;

std::string_view baseName(std::string_view path) {
  const auto isSeparator = [](char c) { return c == '/' || c == platform::pathSeparator(); };
  while (path.size() > 1 && isSeparator(path.back())) path.remove_suffix(1);
  for (size_t i = path.size(); i > 0; --i) {
    if (isSeparator(path[i - 1])) return path.substr(i);
  }
  return path;
}

// The include glob, when one counts: present and not blank. The untrimmed text is what is matched.
Result<std::optional<Glob>> compileInclude(const std::optional<std::string>& include) {
  if (!include || trimSpace(*include).empty()) return std::optional<Glob>();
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

struct SearchResult {
  std::vector<std::string> files;
  bool moreExist = false;
  int64_t fileErrors = 0;
};

// Searches the candidates in order and keeps the first `limit` matching files, stopping once one more
// has been found. Worker threads may search ahead of that order, but their outcomes are taken strictly
// in order, so the files kept, the errors counted and the point of stopping are those of a search on
// one thread.
class OrderedSearch {
 public:
  OrderedSearch(const Context& ctx, const GrepPattern& pattern, const std::vector<const FileInfo*>& candidates,
                int64_t limit, size_t workers)
      : ctx_(ctx), pattern_(pattern), candidates_(candidates), limit_(limit), workers_(workers) {}

  ~OrderedSearch() { stopWorkers(); }

  Result<SearchResult> run() {
    GrepScratch scratch;
    size_t next = 0;
    for (; next < candidates_.size() && next < kSequentialPrefix; ++next) {
      if (auto err = ctx_.err()) return fail(*err);
      if (auto done =
              take(toSlot(grepFile(ctx_, candidates_[next]->path, pattern_, scratch, candidates_[next]->size)), next)) {
        return finish(*done);
      }
    }
    if (next == candidates_.size()) return std::move(result_);
    startWorkers(next);
    for (; next < candidates_.size(); ++next) {
      if (auto err = ctx_.err()) return fail(*err);
      if (auto done = take(awaitSlot(next), next)) return finish(*done);
    }
    return std::move(result_);
  }

 private:
  enum class Slot : int { Pending, NoMatch, Match, Binary, Failed };

  static Slot toSlot(const GrepFileResult& found) {
    if (found.error) return Slot::Failed;
    if (found.outcome == GrepOutcome::Match) return Slot::Match;
    return found.outcome == GrepOutcome::Binary ? Slot::Binary : Slot::NoMatch;
  }

  // Accounts for the outcome of one candidate: nullopt to go on, true when one match more than the
  // limit was found, false when the request was cancelled.
  std::optional<bool> take(Slot slot, size_t index) {
    if (slot == Slot::Failed) {
      if (ctx_.done()) return false;
      ++result_.fileErrors;  // counted, without a log line
      return std::nullopt;
    }
    if (slot != Slot::Match) return std::nullopt;
    result_.files.push_back(candidates_[index]->path);
    if (static_cast<int64_t>(result_.files.size()) <= limit_) return std::nullopt;
    result_.files.pop_back();
    result_.moreExist = true;
    return true;
  }

  Result<SearchResult> finish(bool completed) {
    stopWorkers();
    if (!completed) return fail(*ctx_.err());
    return std::move(result_);
  }

  Slot awaitSlot(size_t index) {
    std::atomic<int>& slot = slots_[index];
    int value = slot.load(std::memory_order_acquire);
    while (value == static_cast<int>(Slot::Pending)) {
      slot.wait(value, std::memory_order_acquire);
      value = slot.load(std::memory_order_acquire);
    }
    return static_cast<Slot>(value);
  }

  void startWorkers(size_t first) {
    slots_ = std::make_unique<std::atomic<int>[]>(candidates_.size());
    for (size_t i = 0; i < candidates_.size(); ++i) slots_[i].store(static_cast<int>(Slot::Pending));
    claimed_.store(first);
    workerCtx_ = ctx_.withCancel();
    const size_t count = std::min(workers_, candidates_.size() - first);
    try {
      for (size_t i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads than wished for still finish the search; with none, this thread works alone.
      if (threads_.empty()) work();
    }
  }

  void work() {
    GrepScratch scratch;
    for (;;) {
      const size_t index = claimed_.fetch_add(1);
      if (index >= candidates_.size() || stop_.load(std::memory_order_relaxed)) return;
      Slot outcome = Slot::Failed;  // a cancelled search, with nothing read
      if (!workerCtx_.done()) {
        outcome = toSlot(grepFile(workerCtx_, candidates_[index]->path, pattern_, scratch, candidates_[index]->size));
      }
      slots_[index].store(static_cast<int>(outcome), std::memory_order_release);
      slots_[index].notify_all();
    }
  }

  void stopWorkers() {
    if (threads_.empty()) return;
    stop_.store(true);
    workerCtx_.cancel();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  const Context& ctx_;
  const GrepPattern& pattern_;
  const std::vector<const FileInfo*>& candidates_;
  const int64_t limit_;
  const size_t workers_;
  SearchResult result_;

  std::unique_ptr<std::atomic<int>[]> slots_;  // one outcome per candidate, written once by a worker
  std::atomic<size_t> claimed_{0};             // the next candidate a worker may take
  std::atomic<bool> stop_{false};
  Context workerCtx_ = Context::background();  // cancelled when the search is over
  std::vector<std::thread> threads_;
};

size_t workerCount(const GrepSearchSettings& settings) {
  if (settings.workers > 0) return std::min(settings.workers, kGrepMaxWorkers);
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, kGrepMaxWorkers);
}

std::string matchMessage(size_t found, const std::string& pattern, bool moreExist, int64_t limit) {
  if (moreExist) {
    return strprintf("Found %zu files matching pattern %s (limit %lld reached; more matches exist)", found,
                     quote(pattern).c_str(), static_cast<long long>(limit));
  }
  return strprintf("Found %zu files matching pattern %s", found, quote(pattern).c_str());
}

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
    if (auto err = ctx.err()) return Outcome::failed(*err);
    if (found.permissionDenied)
      return Outcome::failed(Error::kinded(ErrorKind::IO, "permission denied: " + path, *found.error));
    return Outcome::failed(Error::kinded(ErrorKind::IO, "cannot read file: " + path, *found.error));
  }
  GrepFilesOutput out;
  if (found.outcome == GrepOutcome::Match) out.files.push_back(path);
  out.fileCount = static_cast<int64_t>(out.files.size());
  out.message = matchMessage(out.files.size(), in.pattern, false, 0);
  return Outcome::ok(std::move(out));
}

Outcome grepDirectory(const Context& ctx, const GrepFilesInput& in, const std::string& root, const GrepPattern& pattern,
                      const std::optional<Glob>& include, int64_t limit, const GrepSearchSettings& settings) {
  int64_t inaccessible = 0;
  bool capped = false;
  WalkOptions options;
  options.includeHidden = in.includeHidden.value_or(false);
  options.sortByModTime = true;
  options.ctx = ctx;
  options.inaccessible = &inaccessible;
  options.scanCapped = &capped;
  auto walked = walkSearchRoot(root, options);
  if (!walked) return Outcome::failed(walked.error());

  std::vector<const FileInfo*> candidates;
  candidates.reserve(walked->size());
  for (const FileInfo& file : *walked) {
    if (!include || include->matches(file.name)) candidates.push_back(&file);
  }
  auto searched = OrderedSearch(ctx, pattern, candidates, limit, workerCount(settings)).run();
  if (!searched) return Outcome::failed(searched.error());

  GrepFilesOutput out;
  out.files = std::move(searched->files);
  out.fileCount = static_cast<int64_t>(out.files.size());
  const bool someInaccessible = searched->fileErrors + inaccessible > 0;
  if (searched->moreExist || capped || someInaccessible)
    out.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
  out.message = matchMessage(out.files.size(), in.pattern, searched->moreExist, limit);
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
  auto root = resolveSearchRoot(in.path);
  if (!root) return Outcome::failed(root.error());

  int64_t limit = in.limit.value_or(kGrepFilesDefaultLimit);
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
