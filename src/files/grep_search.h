#pragma once

// The search behind grep_files on a directory. Files are searched while the walk is still going on,
// in walk order, by the walk's own helper threads whenever they have no directory to list; once the
// walk is over and its files are sorted newest first, the outcomes are taken strictly in that order,
// so the files kept, the errors counted and the point of stopping are those of a plain search one
// file after the other, however the threads are scheduled.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "files/glob.h"
#include "files/grep_file.h"
#include "files/walk.h"

namespace quenra::files {

struct GrepSearchResult {
  std::vector<std::string> files;  // the first `limit` matching files, newest first
  bool moreExist = false;          // one match more than `limit` was found
  int64_t fileErrors = 0;          // files that could not be opened, read or scanned
};

class GrepSearch {
 public:
  // Searches on up to `workers` threads at once (1: the calling thread only). Paths that begin
  // with `commonPrefix` (the root the walk reports under) are kept without it.
  GrepSearch(const Context& ctx, const GrepPattern& pattern, std::optional<Glob> include, int64_t limit,
             size_t workers, std::string commonPrefix = "");
  GrepSearch(const GrepSearch&) = delete;
  GrepSearch& operator=(const GrepSearch&) = delete;

  // Called by the walk with each file as it is found, in walk order. Keeps only what the search
  // needs of it (its path, size and time), packed, so the walk itself need not keep its entries.
  void offer(const FileInfo& file);

  // Side work for the walk's threads: searches the next file offered. False when none waits, or
  // when more files matched than the limit allows, since then the newest of them decide, and those
  // are known only after sorting.
  bool searchAhead();

  // After the walk has offered every file and its helpers are done. Fails only when the request
  // is cancelled.
  Result<GrepSearchResult> finish();

 private:
  enum class State : uint8_t { Pending, Running, NoMatch, Match, Binary, Failed };
  struct Job {
    const char* path = nullptr;  // in pathBlocks_, after the common prefix when it had it
    uint32_t pathSize = 0;
    bool prefixed = false;
    std::atomic<State> state{State::Pending};
    int64_t size = -1;
    platform::FileTime modTime;
  };
  // Blocks of a mebibyte, which the allocator maps on their own and unmaps when freed: they are
  // allocated on whichever thread collects the file and need not stay in its heap.
  static constexpr size_t kPathBlockBytes = 1024 * 1024;

  void storePath(Job& job, std::string_view path);
  void appendFullPath(const Job& job, std::string& out) const;

  Job& job(size_t index) const {
    return *std::launder(reinterpret_cast<Job*>(jobStorage_.get() + index * sizeof(Job)));
  }
  void sortNewestFirst();
  void runJob(size_t index);
  void searchInOrder();
  std::optional<Error> takeInOrder();
  State awaitOutcome(size_t index);
  std::optional<bool> take(State outcome, size_t index);
  void stopSearching();

  const Context ctx_;  // a copy, so that callers may pass a temporary
  const GrepPattern& pattern_;
  const std::optional<Glob> include_;
  const int64_t limit_;
  const size_t workers_;
  const std::string commonPrefix_;

  // Written by offer only (one call at a time, in walk order).
  size_t jobCount_ = 0;  // files to search
  // Room for a job per file the walk can report, reserved at once but only touched as jobs are
  // added, and blocks of path bytes that never move, so that the helpers can read published jobs
  // while more are added.
  std::unique_ptr<std::byte[]> jobStorage_;
  std::vector<std::unique_ptr<char[]>> pathBlocks_;
  char* currentBlock_ = nullptr;
  size_t pathBlockUsed_ = kPathBlockBytes;

  std::atomic<size_t> published_{0};        // jobs the helpers may take
  std::atomic<size_t> nextSpeculative_{0};  // the next job to take in walk order
  std::atomic<int64_t> speculativeMatches_{0};
  std::vector<uint32_t> order_;         // job indices newest first, sorted before the threads start
  std::atomic<size_t> nextOrdered_{0};  // the next position of order_ for a thread to take
  std::atomic<bool> stop_{false};

  // The thread that takes the outcomes in order sleeps only on the one job it waits for.
  static constexpr size_t kNobody = SIZE_MAX;
  std::mutex mu_;
  std::condition_variable finished_;
  std::atomic<size_t> awaited_{kNobody};

  Context workerCtx_;  // cancelled when the search is over
  GrepSearchResult result_;
};

}  // namespace quenra::files
