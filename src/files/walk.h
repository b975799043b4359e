#pragma once

// The recursive directory walker behind list_dir, glob_files and grep_files.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "platform/fs.h"

namespace quenra::files {

// A walk never returns more entries than this.
inline constexpr size_t kScanCap = 100000;

struct FileInfo {
  std::string path;  // under the root as the caller gave it
  std::string name;
  bool isDir = false;
  int64_t size = -1;  // -1 for directories
  platform::FileTime modTime;
};

struct WalkOptions {
  // 0: unlimited; otherwise entries with more path components (relative to the root) are neither
  // reported nor descended into.
  int maxDepth = 0;
  // Entries whose name begins with "."; a ".git" directory stays excluded.
  bool includeHidden = false;
  // Glob that files' relative paths must match; "" matches every file. Directories are not filtered.
  std::string pattern;
  bool includeDirs = false;
  // 0: no limit. Without sorting the walk stops once this many files are collected.
  int64_t limit = 0;
  // Newest first; equal times keep their walk order.
  bool sortByModTime = false;
  Context ctx = Context::background();
  // Incremented once per path that could not be read; may be null.
  int64_t* inaccessible = nullptr;
  // Set when the walk stopped at the scan cap; may be null.
  bool* scanCapped = nullptr;
  // The scan cap; only tests lower it.
  size_t scanCap = kScanCap;
  // Threads that list directories ahead of the walk; -1 picks by core count, 0 walks on the
  // calling thread alone. The result never depends on it.
  int helperThreads = -1;
  // Work for the walk's threads while no directory waits to be listed, such as searching the
  // files collected so far: called until it returns false, and again a moment later. Called
  // concurrently; may be empty.
  std::function<bool()> sideWork;
  // Called with each entry as it is collected, in walk order and before any sorting, so that
  // callers can start work on entries while the walk goes on: one call at a time, on whichever of
  // the walk's threads collects the entry. May be empty.
  std::function<void(FileInfo&)> onEntry;
  // False: entries go to onEntry only and the walk returns none (the scan cap and the limit still
  // count them), for callers that keep what they need of each entry themselves.
  bool keepEntries = true;
  // When set, only files whose name it accepts get their size and time, which cost a stat each;
  // the others are reported with size -1 and no time. For callers that drop those files anyway.
  // Called from the listing threads, so it must be safe to call concurrently.
  std::function<bool(std::string_view name)> wantsFileInfo;
};

// Walks the directory root (which the caller has checked to be a directory), skipping ".git"
// directories, hidden entries unless asked for, .gitignore'd entries and entries beyond maxDepth.
// Fails only when the context ends; unreadable paths are logged and counted instead.
Result<std::vector<FileInfo>> walkFiles(const std::string& root, const WalkOptions& options);

}  // namespace quenra::files
