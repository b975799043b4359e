#include "files/grep_search.h"

#include <algorithm>
#include <numeric>
#include <system_error>

namespace quenra::files {

namespace {

// Workers start once this many files wait to be searched: a smaller search is over before threads pay off.
constexpr size_t kStartWorkersAt = 64;
// Files are handed to the workers in batches, so that waking them costs little per file.
constexpr size_t kPublishBatch = 64;

}  // namespace

GrepSearch::GrepSearch(const Context& ctx, const GrepPattern& pattern, std::optional<Glob> include, int64_t limit,
                       size_t workers, std::string commonPrefix)
    : ctx_(ctx),
      pattern_(pattern),
      include_(std::move(include)),
      limit_(limit),
      workers_(workers),
      commonPrefix_(std::move(commonPrefix)),
      workerCtx_(ctx.withCancel()) {
  // The walk never reports more than the scan cap, so this table never grows.
  chunks_.resize(kScanCap / kChunkJobs + 1);
}

GrepSearch::~GrepSearch() { stopWorkers(); }

void GrepSearch::storePath(Job& job, std::string_view path) {
  job.prefixed = !commonPrefix_.empty() && path.starts_with(commonPrefix_);
  if (job.prefixed) path.remove_prefix(commonPrefix_.size());
  char* at = nullptr;
  if (path.size() > kPathBlockBytes / 4) {  // rare: a block of its own
    pathBlocks_.push_back(std::make_unique<char[]>(path.size()));
    at = pathBlocks_.back().get();
  } else {
    if (kPathBlockBytes - pathBlockUsed_ < path.size()) {
      pathBlocks_.push_back(std::make_unique<char[]>(kPathBlockBytes));
      currentBlock_ = pathBlocks_.back().get();
      pathBlockUsed_ = 0;
    }
    at = currentBlock_ + pathBlockUsed_;
    pathBlockUsed_ += path.size();
  }
  std::copy(path.begin(), path.end(), at);
  job.path = at;
  job.pathSize = static_cast<uint32_t>(path.size());
}

std::string GrepSearch::fullPath(const Job& job) const {
  std::string out;
  out.reserve((job.prefixed ? commonPrefix_.size() : 0) + job.pathSize);
  if (job.prefixed) out += commonPrefix_;
  out.append(job.path, job.pathSize);
  return out;
}

void GrepSearch::offer(const FileInfo& file) {
  if (include_ && !include_->matches(file.name)) return;
  const size_t index = jobCount_++;
  if (index % kChunkJobs == 0) chunks_[index / kChunkJobs] = std::make_unique<Job[]>(kChunkJobs);
  Job& added = job(index);
  storePath(added, file.path);
  added.size = file.size;
  added.modTime = file.modTime;
  if (!started_ && workers_ > 1 && jobCount_ >= kStartWorkersAt) startWorkers();
  if (started_ && jobCount_ % kPublishBatch == 0) publish(jobCount_);
}

void GrepSearch::publish(size_t count) {
  published_.store(count);
  if (idle_.load() > 0) wakeWorkers();
}

void GrepSearch::wakeWorkers() {
  { std::lock_guard<std::mutex> lock(mu_); }
  wake_.notify_all();
}

void GrepSearch::startWorkers() {
  started_ = true;
  try {
    for (size_t i = 0; i < workers_; ++i) threads_.emplace_back([this, i] { work(i < speculativeWorkers()); });
  } catch (const std::system_error&) {
    // Fewer threads still finish the search; with none, the calling thread searches alone.
  }
  publish(jobCount_);
}

// While the walk goes on, its own threads need cores too: only as many workers search ahead as
// leave them theirs.
size_t GrepSearch::speculativeWorkers() const {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t walkThreads = 1 + std::min<size_t>(cores - 1, 7);
  return cores > walkThreads ? cores - walkThreads : 1;
}

void GrepSearch::work(bool searchAhead) {
  GrepScratch scratch;
  if (searchAhead) speculate(scratch);
  {
    std::unique_lock<std::mutex> lock(mu_);
    wake_.wait(lock, [&] { return sortedReady_.load() || stop_.load(); });
  }
  while (!stop_.load(std::memory_order_relaxed)) {
    const size_t position = nextOrdered_.fetch_add(1);
    if (position >= order_.size()) return;
    runJob(order_[position], scratch);
  }
}

// Searches files in walk order while the walk goes on. Stops once more files matched than the
// limit allows: then the newest of them decide, and those are known only after sorting.
void GrepSearch::speculate(GrepScratch& scratch) {
  for (;;) {
    if (stop_.load() || sortedReady_.load() || speculativeMatches_.load() > limit_) return;
    const size_t index = nextSpeculative_.fetch_add(1);
    while (published_.load() <= index) {
      if (walkDone_.load() || stop_.load() || sortedReady_.load()) return;
      std::unique_lock<std::mutex> lock(mu_);
      ++idle_;
      wake_.wait(lock,
                 [&] { return published_.load() > index || walkDone_.load() || stop_.load() || sortedReady_.load(); });
      --idle_;
    }
    runJob(index, scratch);
  }
}

void GrepSearch::runJob(size_t index, GrepScratch& scratch) {
  Job& target = job(index);
  if (target.claimed.exchange(true)) return;  // taken by another thread
  Slot outcome = Slot::Failed;                // a cancelled search, with nothing read
  if (!workerCtx_.done()) {
    GrepFileResult found = grepFile(workerCtx_, fullPath(target), pattern_, scratch, target.size);
    if (found.error) {
      outcome = Slot::Failed;
    } else if (found.outcome == GrepOutcome::Match) {
      outcome = Slot::Match;
      speculativeMatches_.fetch_add(1);
    } else {
      outcome = found.outcome == GrepOutcome::Binary ? Slot::Binary : Slot::NoMatch;
    }
  }
  target.slot.store(static_cast<int>(outcome), std::memory_order_release);
  target.slot.notify_all();
}

GrepSearch::Slot GrepSearch::awaitSlot(size_t index, GrepScratch& scratch) {
  runJob(index, scratch);  // unless a worker has it already
  std::atomic<int>& slot = job(index).slot;
  int value = slot.load(std::memory_order_acquire);
  while (value == static_cast<int>(Slot::Pending)) {
    slot.wait(value, std::memory_order_acquire);
    value = slot.load(std::memory_order_acquire);
  }
  return static_cast<Slot>(value);
}

// Accounts for the outcome of one file: nullopt to go on, true when one match more than the limit
// was found, false when the request was cancelled.
std::optional<bool> GrepSearch::take(Slot slot, size_t index) {
  if (slot == Slot::Failed) {
    if (ctx_.done()) return false;
    ++result_.fileErrors;  // counted, without a log line
    return std::nullopt;
  }
  if (slot != Slot::Match) return std::nullopt;
  result_.files.push_back(fullPath(job(index)));
  if (static_cast<int64_t>(result_.files.size()) <= limit_) return std::nullopt;
  result_.files.pop_back();
  result_.moreExist = true;
  return true;
}

Result<GrepSearchResult> GrepSearch::finish() {
  published_.store(jobCount_);
  walkDone_.store(true);
  wakeWorkers();

  // Newest first, equal times in walk order: the order the walk itself sorts in.
  order_.resize(jobCount_);
  std::iota(order_.begin(), order_.end(), size_t{0});
  std::stable_sort(order_.begin(), order_.end(),
                   [&](size_t a, size_t b) { return job(a).modTime > job(b).modTime; });
  sortedReady_.store(true);
  wakeWorkers();

  GrepScratch scratch;
  for (size_t index : order_) {
    if (auto err = ctx_.err()) {
      stopWorkers();
      return fail(*err);
    }
    if (auto done = take(awaitSlot(index, scratch), index)) {
      stopWorkers();
      if (!*done) return fail(*ctx_.err());
      break;
    }
  }
  stopWorkers();
  return std::move(result_);
}

void GrepSearch::abandon() { stopWorkers(); }

void GrepSearch::stopWorkers() {
  if (threads_.empty()) return;
  stop_.store(true);
  workerCtx_.cancel();
  wakeWorkers();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

}  // namespace quenra::files
