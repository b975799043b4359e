#include "files/grep_search.h"

#include <algorithm>
#include <thread>

#include "files/file_workers.h"

namespace quenra::files {

namespace {

// Fewer files than this left for after the sorting are searched on the calling thread alone: they
// are done before other threads would pay off.
constexpr size_t kParallelFrom = 64;
// Files are handed to the helpers searching ahead in batches of this many.
constexpr size_t kPublishBatch = 8;
// A read buffer grown for a long line is let go of beyond this size.
constexpr size_t kKeptBufferBytes = 2 * kGrepReadChunkBytes;

// What a searching thread reuses from file to file and from call to call. The threads that
// search are the file tools' shared ones and the request threads, so that these stay few; kept
// per thread, the buffers cost no allocation per call, which the C library would take from a heap
// of the thread's own and keep there.
struct ThreadScratch {
  GrepScratch grep;
  std::string path;
};

ThreadScratch& threadScratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

}  // namespace

GrepSearch::GrepSearch(const Context& ctx, const GrepPattern& pattern, std::optional<Glob> include, int64_t limit,
                       size_t workers, std::string commonPrefix)
    : ctx_(ctx),
      pattern_(pattern),
      include_(std::move(include)),
      limit_(limit),
      workers_(std::max<size_t>(workers, 1)),
      commonPrefix_(std::move(commonPrefix)),
      jobStorage_(new std::byte[kScanCap * sizeof(Job)]),  // the walk never reports more files
      workerCtx_(ctx.withCancel()) {}

void GrepSearch::storePath(Job& job, std::string_view path) {
  job.prefixed = !commonPrefix_.empty() && path.starts_with(commonPrefix_);
  if (job.prefixed) path.remove_prefix(commonPrefix_.size());
  char* at = nullptr;
  if (path.size() > kPathBlockBytes / 4) {  // rare: a block of its own
    pathBlocks_.push_back(std::unique_ptr<char[]>(new char[path.size()]));
    at = pathBlocks_.back().get();
  } else {
    if (kPathBlockBytes - pathBlockUsed_ < path.size()) {
      pathBlocks_.push_back(std::unique_ptr<char[]>(new char[kPathBlockBytes]));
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

void GrepSearch::appendFullPath(const Job& job, std::string& out) const {
  if (job.prefixed) out += commonPrefix_;
  out.append(job.path, job.pathSize);
}

void GrepSearch::offer(const FileInfo& file) {
  if (include_ && !include_->matches(file.name)) return;
  const size_t index = jobCount_++;
  Job& added = *new (jobStorage_.get() + index * sizeof(Job)) Job;
  storePath(added, file.path);
  added.size = file.size;
  added.modTime = file.modTime;
  // In small batches: every store makes the helpers that read it fetch it afresh.
  if (jobCount_ % kPublishBatch == 0) published_.store(jobCount_, std::memory_order_release);
}

bool GrepSearch::searchAhead() {
  if (speculativeMatches_.load(std::memory_order_relaxed) > limit_) return false;
  size_t index = nextSpeculative_.load(std::memory_order_relaxed);
  do {
    if (index >= published_.load(std::memory_order_acquire)) return false;
  } while (!nextSpeculative_.compare_exchange_weak(index, index + 1, std::memory_order_relaxed));
  runJob(index);
  return true;
}

void GrepSearch::runJob(size_t index) {
  Job& target = job(index);
  State expected = State::Pending;
  if (!target.state.compare_exchange_strong(expected, State::Running)) return;  // taken by another thread
  State outcome = State::Failed;  // a cancelled search, with nothing read
  if (!workerCtx_.done()) {
    ThreadScratch& scratch = threadScratch();
    scratch.path.clear();
    appendFullPath(target, scratch.path);
    GrepFileResult found = grepFile(workerCtx_, scratch.path, pattern_, scratch.grep, target.size);
    if (scratch.grep.buffer.capacity() > kKeptBufferBytes) std::string().swap(scratch.grep.buffer);
    if (found.error) {
      outcome = State::Failed;
    } else if (found.outcome == GrepOutcome::Match) {
      outcome = State::Match;
      speculativeMatches_.fetch_add(1, std::memory_order_relaxed);
    } else {
      outcome = found.outcome == GrepOutcome::Binary ? State::Binary : State::NoMatch;
    }
  }
  // Paired with awaitOutcome: either it sees the outcome, or this sees that it waits for it.
  target.state.store(outcome);
  if (awaited_.load() == index) {
    { std::lock_guard<std::mutex> lock(mu_); }
    finished_.notify_one();
  }
}

GrepSearch::State GrepSearch::awaitOutcome(size_t index) {
  runJob(index);  // unless another thread has it
  std::atomic<State>& state = job(index).state;
  if (state.load() != State::Running) return state.load();
  std::unique_lock<std::mutex> lock(mu_);
  awaited_.store(index);
  finished_.wait(lock, [&] { return state.load() != State::Running; });
  awaited_.store(kNobody);
  return state.load();
}

// Accounts for the outcome of one file: nullopt to go on, true when one match more than the limit
// was found, false when the request was cancelled.
std::optional<bool> GrepSearch::take(State outcome, size_t index) {
  if (outcome == State::Failed) {
    if (ctx_.done()) return false;
    ++result_.fileErrors;  // counted, without a log line
    return std::nullopt;
  }
  if (outcome != State::Match) return std::nullopt;
  std::string path;
  appendFullPath(job(index), path);
  result_.files.push_back(std::move(path));
  if (static_cast<int64_t>(result_.files.size()) <= limit_) return std::nullopt;
  result_.files.pop_back();
  result_.moreExist = true;
  return true;
}

// Newest first, equal times in walk order: the order the walk itself sorts in.
void GrepSearch::sortNewestFirst() {
  struct Key {
    platform::FileTime time;
    uint32_t index;
  };
  std::vector<Key> keys(jobCount_);
  for (size_t i = 0; i < jobCount_; ++i) keys[i] = Key{job(i).modTime, static_cast<uint32_t>(i)};
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
    if (a.time != b.time) return a.time > b.time;
    return a.index < b.index;
  });
  order_.resize(jobCount_);
  for (size_t i = 0; i < jobCount_; ++i) order_[i] = keys[i].index;
}

// The other threads of the sorted search: each takes the next file in order that nobody has.
void GrepSearch::searchInOrder() {
  while (!stop_.load(std::memory_order_relaxed)) {
    const size_t position = nextOrdered_.fetch_add(1, std::memory_order_relaxed);
    if (position >= order_.size()) return;
    runJob(order_[position]);
  }
}

// The calling thread: the outcomes in order, searching those files itself that nobody has yet.
std::optional<Error> GrepSearch::takeInOrder() {
  for (uint32_t index : order_) {
    if (auto err = ctx_.err()) return err;
    if (auto done = take(awaitOutcome(index), index)) {
      if (!*done) return ctx_.err();
      break;
    }
  }
  return std::nullopt;
}

void GrepSearch::stopSearching() {
  stop_.store(true);
  workerCtx_.cancel();
}

Result<GrepSearchResult> GrepSearch::finish() {
  sortNewestFirst();
  const size_t left = jobCount_ - std::min(jobCount_, nextSpeculative_.load());
  const size_t helpers = left >= kParallelFrom ? workers_ - 1 : 0;
  const std::thread::id caller = std::this_thread::get_id();
  std::optional<Error> failure;
  runWithHelpers(helpers, [&] {
    if (std::this_thread::get_id() != caller) return searchInOrder();
    failure = takeInOrder();
    stopSearching();
  });
  if (failure) return fail(*failure);
  return std::move(result_);
}

}  // namespace quenra::files
