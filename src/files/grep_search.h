#pragma once

// The search behind grep_files on a directory. Files are searched on worker threads while the walk is
// still going on, in walk order; once the walk is over and its files are sorted newest first, the
// outcomes are taken strictly in that order, so the files kept, the errors counted and the point of
// stopping are those of a plain search one file after the other, however the threads are scheduled.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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
  // workers 1 searches on the calling thread only. Paths that begin with `commonPrefix` (the root
  // the walk reports under) are kept without it.
  GrepSearch(const Context& ctx, const GrepPattern& pattern, std::optional<Glob> include, int64_t limit,
             size_t workers, std::string commonPrefix = "");
  ~GrepSearch();
  GrepSearch(const GrepSearch&) = delete;
  GrepSearch& operator=(const GrepSearch&) = delete;

  // Called by the walk with each file as it is found, in walk order. Keeps only what the search
  // needs of it (its path, size and time), packed, so the walk itself need not keep its entries.
  void offer(const FileInfo& file);

  // After the walk has offered every file. Fails only when the request is cancelled.
  Result<GrepSearchResult> finish();

  // Ends the workers without a result (a failed walk).
  void abandon();

 private:
  enum class Slot : int { Pending, NoMatch, Match, Binary, Failed };
  struct Job {
    const char* path = nullptr;  // in pathBlocks_, after the common prefix when it had it
    uint32_t pathSize = 0;
    bool prefixed = false;
    std::atomic<bool> claimed{false};
    std::atomic<int> slot{static_cast<int>(Slot::Pending)};
    int64_t size = -1;
    platform::FileTime modTime;
  };
  static constexpr size_t kChunkJobs = 4096;
  static constexpr size_t kPathBlockBytes = 256 * 1024;

  void storePath(Job& job, std::string_view path);
  std::string fullPath(const Job& job) const;

  Job& job(size_t index) const { return chunks_[index / kChunkJobs][index % kChunkJobs]; }
  void publish(size_t count);
  void startWorkers();
  size_t speculativeWorkers() const;
  void work(bool searchAhead);
  void speculate(GrepScratch& scratch);
  void runJob(size_t index, GrepScratch& scratch);
  void wakeWorkers();
  Slot awaitSlot(size_t index, GrepScratch& scratch);
  std::optional<bool> take(Slot slot, size_t index);
  void stopWorkers();

  const Context ctx_;  // a copy, so that callers may pass a temporary
  const GrepPattern& pattern_;
  const std::optional<Glob> include_;
  const int64_t limit_;
  const size_t workers_;
  const std::string commonPrefix_;

  // Written by the walking thread only.
  size_t jobCount_ = 0;   // files to search
  bool started_ = false;  // workers were started (or tried to be)
  // A fixed table of job chunks, and blocks of path bytes that never move, so that workers can read
  // published jobs while more are added.
  std::vector<std::unique_ptr<Job[]>> chunks_;
  std::vector<std::unique_ptr<char[]>> pathBlocks_;
  char* currentBlock_ = nullptr;
  size_t pathBlockUsed_ = kPathBlockBytes;

  std::atomic<size_t> published_{0};        // jobs workers may take
  std::atomic<size_t> nextSpeculative_{0};  // the next job to take in walk order
  std::atomic<int64_t> speculativeMatches_{0};
  std::vector<size_t> order_;           // job indices newest first; written before sortedReady_
  std::atomic<size_t> nextOrdered_{0};  // the next position of order_ to take
  std::atomic<bool> walkDone_{false};
  std::atomic<bool> sortedReady_{false};
  std::atomic<bool> stop_{false};

  std::mutex mu_;  // pairs with wake_ for workers waiting on published_, walkDone_, sortedReady_, stop_
  std::condition_variable wake_;
  std::atomic<int> idle_{0};  // workers waiting on wake_

  Context workerCtx_;  // cancelled when the search is over
  std::vector<std::thread> threads_;
  GrepSearchResult result_;
};

}  // namespace quenra::files
