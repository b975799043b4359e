#include "files/walk.h"

#include <algorithm>
#include <deque>
#include <optional>

#include "core/log.h"
#include "files/gitignore.h"
#include "files/glob.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::files {

namespace {

using platform::DirEntry;
using platform::EntryType;

// One directory being walked: its path as visited, as reported, and relative to the walk root
// ("/"-separated, "" for the root itself), and the number of components of the relative path.
struct DirectoryFrame {
  std::string visitedPath;
  std::string reportedPath;
  std::string relativePath;
  int depth = 0;
};

std::string childPath(const std::string& parent, const std::string& name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  if (!out.empty() && out.back() != '/' && out.back() != platform::pathSeparator()) out += platform::pathSeparator();
  out += name;
  return out;
}

class Walker {
 public:
  Walker(const WalkOptions& options, std::string walkRoot, std::string reportRoot)
      : options_(options),
        walkRoot_(std::move(walkRoot)),
        reportRoot_(std::move(reportRoot)),
        sameRoot_(walkRoot_ == reportRoot_),
        gitignore_(walkRoot_) {
    if (!options_.pattern.empty()) {
      auto glob = Glob::compile(options_.pattern);
      // A malformed pattern matches nothing; callers reject it before walking.
      patternValid_ = glob.has_value();
      if (glob) pattern_ = std::move(*glob);
    }
  }

  Result<std::vector<FileInfo>> run() {
    if (auto err = options_.ctx.err()) return fail(*err);
    auto rootStat = platform::lstatPath(walkRoot_);
    if (!rootStat) {
      reportError(walkRoot_, rootStat.error().text);
      return std::move(entries_);
    }
    if (rootStat->type == EntryType::Directory) {
      DirectoryFrame root{platform::cleanPath(walkRoot_), platform::cleanPath(reportRoot_), "", 0};
      walkDirectory(root);
    }
    if (cancelled_) return fail(*cancelled_);
    return std::move(entries_);
  }

 private:
  enum class Flow { Continue, Stop };

  void reportError(const std::string& path, const std::string& text) {
    logf("quenra: walk error at %s: %s", path.c_str(), text.c_str());
    if (options_.inaccessible != nullptr) ++*options_.inaccessible;
  }

  bool capReached() {
    if (entries_.size() < options_.scanCap) return false;
    if (options_.scanCapped != nullptr) *options_.scanCapped = true;
    return true;
  }

  // A scratch listing per depth, reused across siblings. A deque keeps references stable while
  // deeper levels are added.
  std::vector<DirEntry>& listingFor(int depth) {
    while (listings_.size() <= static_cast<size_t>(depth)) listings_.emplace_back();
    auto& listing = listings_[static_cast<size_t>(depth)];
    listing.clear();
    return listing;
  }

  Flow walkDirectory(const DirectoryFrame& dir) {
    std::vector<DirEntry>& listing = listingFor(dir.depth);
    if (auto err = platform::listDirectory(dir.visitedPath, listing)) reportError(dir.visitedPath, err->text);
    std::sort(listing.begin(), listing.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    // The root's own .gitignore was read when the matcher was built; a directory without one
    // does not cost an open attempt.
    if (dir.depth > 0) {
      auto gitignore = std::lower_bound(listing.begin(), listing.end(), ".gitignore",
                                        [](const DirEntry& e, std::string_view name) { return e.name < name; });
      if (gitignore != listing.end() && gitignore->name == ".gitignore") gitignore_.loadSubdir(dir.relativePath);
    }

    for (const DirEntry& entry : listing) {
      if (auto err = options_.ctx.err()) {
        cancelled_ = *err;
        return Flow::Stop;
      }
      if (visitEntry(dir, entry) == Flow::Stop) return Flow::Stop;
    }
    return Flow::Continue;
  }

  Flow visitEntry(const DirectoryFrame& dir, const DirEntry& entry) {
    std::string visited = childPath(dir.visitedPath, entry.name);
    EntryType type = entry.type;
    std::optional<platform::FileStat> stat;
    if (type == EntryType::Unknown) {
      auto st = platform::lstatPath(visited);
      if (!st) {
        if (st.error().kind != platform::FsErrorKind::NotFound) reportError(visited, st.error().text);
        return Flow::Continue;  // a vanished entry is simply gone
      }
      stat = *st;
      type = st->type;
    }
    const bool isDir = type == EntryType::Directory;  // symbolic links are never followed
    const int depth = dir.depth + 1;
    std::string relative = dir.relativePath.empty() ? entry.name : dir.relativePath + "/" + entry.name;
    if (skipped(entry.name, relative, isDir, depth)) return Flow::Continue;

    std::string reported = sameRoot_ ? visited : childPath(dir.reportedPath, entry.name);
    if (isDir) {
      if (options_.includeDirs) {
        if (capReached()) return Flow::Stop;
        if (!stat) {
          auto st = platform::lstatPath(visited);
          if (st) stat = *st;
        }
        if (stat) entries_.push_back(FileInfo{reported, entry.name, true, -1, stat->modTime});
      }
      DirectoryFrame child{std::move(visited), std::move(reported), std::move(relative), depth};
      if (options_.maxDepth >= 1 && depth >= options_.maxDepth) {
        // Every child would be too deep: only find out whether the directory could be listed,
        // so that an unreadable one is still counted.
        if (auto err = platform::probeDirectory(child.visitedPath)) reportError(child.visitedPath, err->text);
        return Flow::Continue;
      }
      return walkDirectory(child);
    }

    if (!options_.pattern.empty() && !(patternValid_ && pattern_.matches(relative))) return Flow::Continue;
    if (capReached()) return Flow::Stop;
    if (!stat) {
      auto st = platform::lstatPath(visited);
      if (!st) return Flow::Continue;  // vanished since the listing
      stat = *st;
    }
    entries_.push_back(FileInfo{std::move(reported), entry.name, false, stat->size, stat->modTime});
    if (options_.limit > 0 && !options_.sortByModTime && static_cast<int64_t>(entries_.size()) >= options_.limit) {
      return Flow::Stop;
    }
    return Flow::Continue;
  }

  bool skipped(const std::string& name, const std::string& relative, bool isDir, int depth) const {
    if (isDir && name == ".git") return true;
    if (!options_.includeHidden && !name.empty() && name[0] == '.') return true;
    // Cheaper than the .gitignore test and with the same outcome, so it comes first.
    if (options_.maxDepth >= 1 && depth > options_.maxDepth) return true;
    return !gitignore_.empty() && gitignore_.match(relative, isDir);
  }

  const WalkOptions& options_;
  const std::string walkRoot_;
  const std::string reportRoot_;
  const bool sameRoot_;
  GitignoreMatcher gitignore_;
  Glob pattern_;
  bool patternValid_ = true;
  std::deque<std::vector<DirEntry>> listings_;
  std::vector<FileInfo> entries_;
  std::optional<Error> cancelled_;
};

}  // namespace

Result<std::vector<FileInfo>> walkFiles(const std::string& root, const WalkOptions& options) {
  std::string walkRoot = root;
  auto rootStat = platform::lstatPath(root);
  if (rootStat && rootStat->type == EntryType::Symlink) {
    if (auto target = platform::resolveSymlinks(root)) walkRoot = *target;
  }
  auto entries = Walker(options, walkRoot, root).run();
  if (!entries) return entries;
  if (options.sortByModTime) {
    std::stable_sort(entries->begin(), entries->end(),
                     [](const FileInfo& a, const FileInfo& b) { return a.modTime > b.modTime; });
  }
  if (options.limit > 0 && static_cast<int64_t>(entries->size()) > options.limit) {
    entries->resize(static_cast<size_t>(options.limit));
  }
  return entries;
}

}  // namespace quenra::files
