/*
 * Writes a batch of files for one tool call and reports the outcome of each separately. The batch
 * entry point checks every entry, gathers the accepted ones by path and hands each group to a
 * thread of its own, with a slot counter limiting how many groups are written at once. The threads
 * share the results vector without a lock, since each writes only the elements of its own group,
 * and they are joined before the results are counted. A cancelled context stops the handing out,
 * and entries not yet begun get an error of their own. Only an empty batch fails the call as a
 * whole.
 */
#include "files/write_files.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/format.h"
#include "core/validation.h"
#include "files/paths.h"
#include "platform/atomic_file.h"
#include "platform/path.h"

namespace quenra::files {

const std::string_view kWriteFilesDescription =
    "Create or replace one or more files. Use `edit_files` for partial edits. Parent directories are created "
    "automatically. By default `overwrite` is false, so writes that would replace an existing file fail per-file; "
    "pass `overwrite=true` to replace them. Returns per-file results in `results`, each with a per-file `error` on "
    "failure (nil on success) and `bytes_written` on success; each file is attempted independently and the call "
    "itself succeeds even when some files fail, so check `results[].error` to detect partial failures.";

const RangeMap& writeFilesRanges() {
  static const RangeMap ranges = [] {
    RangeSpec files;
    files.minItems = 1;
    return RangeMap{{"files", files}};
  }();
  return ranges;
}

namespace {

std::string codeFor(const platform::WriteError& err) {
  switch (err.kind) {
    case platform::WriteErrorKind::PermissionDenied:
      return "permission";
    case platform::WriteErrorKind::NotRegularFile:
      return "validation";
    default:
      return "io";
  }
}

ItemError cancelledError() { return ItemError{"io", "operation cancelled"}; }

// Writer slots that a dispatcher waits for, or stops waiting for when the request ends.
class WriterSlots {
 public:
  WriterSlots(const Context& ctx, size_t count)
      : free_(count), registration_(ctx.onCancel([this] {
          std::lock_guard<std::mutex> lock(mutex_);
          cancelled_ = true;
          changed_.notify_all();
        })) {}

  // False when the request was cancelled instead.
  bool acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Cancellation is tested before the count, so a cancelled request gets no slot even when one
    // is free.
    changed_.wait(lock, [this] { return cancelled_ || free_ > 0; });
    if (cancelled_) return false;
    --free_;
    return true;
  }

  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
    changed_.notify_one();
  }

 private:
  // Guards free_ and cancelled_.
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t free_;
  bool cancelled_ = false;
  // Declared last, so that it is initialized after the mutex, condition variable and flag its
  // callback uses, and destroyed before them.
  CancelRegistration registration_;
};

}  // namespace

// Failures come back in the result, which ends with either an error or a byte count, never both.
WriteResult writeFile(const std::string& path, const std::string& content, bool overwrite) {
  WriteResult result{path, std::nullopt, std::nullopt};
  const std::string dir = platform::dirName(path);
  if (auto err = platform::createDirectories(dir, kNewDirectoryBits)) {
    result.error =
        ItemError{codeFor(*err), strprintf("failed to create directory %s: %s", dir.c_str(), err->text.c_str())};
    return result;
  }
  if (auto err = platform::writeFileAtomic(path, content, kNewFileBits, overwrite)) {
    if (!overwrite && err->kind == platform::WriteErrorKind::AlreadyExists) {
      result.error =
          ItemError{"validation", strprintf("file already exists: %s (set overwrite=true to replace)", path.c_str())};
    } else {
      result.error =
          ItemError{codeFor(*err), strprintf("failed to write file %s: %s", path.c_str(), err->text.c_str())};
    }
    return result;
  }
  result.bytesWritten = static_cast<int64_t>(content.size());
  return result;
}

ToolOutcome<WriteFilesOutput> writeFiles(const Context& ctx, const WriteFilesInput& in) {
  if (in.files.empty()) {
    return ToolOutcome<WriteFilesOutput>::failed(
        Error::kinded(ErrorKind::Validation, "at least one file must be provided"));
  }
  const bool overwrite = in.overwrite.value_or(false);
  const size_t count = in.files.size();
  // Sized up front and never resized, so workers can assign to different elements concurrently and
  // the results keep the input order.
  std::vector<WriteResult> results(count);
  std::vector<std::string> paths(count);

  // Entries naming the same path form one group, written by one worker in input order so that the
  // last of them wins; the first entry of a path leads its group.
  std::vector<std::vector<size_t>> groups;
  std::map<std::string, size_t> groupOfPath;
  for (size_t i = 0; i < count; ++i) {
    paths[i] = platform::expandTilde(in.files[i].path);
    // Set before the checks, so that a rejected entry still names its path.
    results[i].path = paths[i];
    if (auto err = requireNoNul(paths[i])) {
      results[i].error = ItemError{"validation", err->message()};
      continue;
    }
    if (auto err = requireAbsolutePath(paths[i])) {
      results[i].error = ItemError{"validation", err->message()};
      continue;
    }
    if (in.files[i].content.size() > static_cast<size_t>(kMaxWriteContentBytes)) {
      results[i].error = ItemError{
          "validation", strprintf("content for %s exceeds maximum size of %lld bytes", paths[i].c_str(),
                                  static_cast<long long>(kMaxWriteContentBytes))};
      continue;
    }
    // A new path gets the index that the next line's group will have. Paths A, B, A give the
    // groups {0, 2} and {1}.
    auto [it, isNew] = groupOfPath.try_emplace(paths[i], groups.size());
    if (isNew) groups.emplace_back();
    groups[it->second].push_back(i);
  }

  auto writeGroup = [&](const std::vector<size_t>& group) {
    for (size_t i : group) {
      // Checked between files only: a write already begun runs to its end and reports its own
      // result.
      if (ctx.done()) {
        results[i].error = cancelledError();
      } else {
        results[i] = writeFile(paths[i], in.files[i].content, overwrite);
      }
    }
  };

  {
    WriterSlots slots(ctx, kParallelWrites);
    std::vector<std::thread> workers;
    for (const auto& group : groups) {
      if (!slots.acquire()) {
        // The loop goes on after a cancellation, so that every remaining group gets its error.
        for (size_t i : group) results[i].error = cancelledError();
        continue;
      }
      // The references stay valid because groups no longer grows and the workers are joined before
      // slots goes out of scope.
      auto work = [&slots, &writeGroup, &group] {
        writeGroup(group);
        slots.release();
      };
      try {
        workers.emplace_back(work);
      } catch (const std::system_error&) {
        // Dispatching pauses meanwhile; the call also gives back the slot acquired above.
        work();  // no thread to be had: write this group here
      }
    }
    for (auto& worker : workers) worker.join();
  }

  size_t succeeded = 0;
  for (const auto& r : results) {
    if (!r.error) ++succeeded;
  }
  WriteFilesOutput out;
  out.message = strprintf("Wrote %zu of %zu files successfully", succeeded, count);
  out.results = std::move(results);
  return ToolOutcome<WriteFilesOutput>::ok(std::move(out));
}

}  // namespace quenra::files
