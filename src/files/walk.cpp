#include "files/walk.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "core/log.h"
#include "files/gitignore.h"
#include "files/glob.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::files {

namespace {

using platform::DirEntry;
using platform::EntryType;

// The walk is depth first over directories in name order, and everything it reports (entries,
// diagnostics, the inaccessible count, where the scan cap or the limit stops it) is defined by that
// order. Listing a directory and reading its entries' metadata is the slow part and depends only
// on the directory and its ancestors' .gitignore rules, so helper threads "expand" directories
// ahead of time into a list of events, and the calling thread replays the events in walk order.
// The result is the same as that of a plain sequential walk, however the threads are scheduled.

struct Node;

struct Event {
  enum class Kind : uint8_t { Diagnostic, Report, Descend };
  Kind kind = Kind::Report;
  bool isFile = false;           // Report: the limit is checked after a file
  std::optional<FileInfo> info;  // Report: absent when the entry's metadata could not be read
  std::string diagnostic;        // Diagnostic: the whole log line
  Node* child = nullptr;         // Descend
};

struct Node {
  enum class State : uint8_t { Pending, Taken, Ready };

  std::string visitedPath;
  std::string reportedPath;
  std::string relativePath;                   // "/"-separated, "" for the walk root
  int depth = 0;                              // components of relativePath
  std::vector<const GitignoreGroup*> groups;  // the ancestors' rules, top first

  State state = State::Pending;  // guarded by Walker::mu_
  std::unique_ptr<GitignoreGroup> ownGroup;
  std::vector<Event> events;
  std::vector<std::unique_ptr<Node>> children;
};

std::string childPath(const std::string& parent, const std::string& name) {
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out += parent;
  if (!out.empty() && out.back() != '/' && out.back() != platform::pathSeparator()) out += platform::pathSeparator();
  out += name;
  return out;
}

std::string walkErrorLine(const std::string& path, const std::string& text) {
  return "quenra: walk error at " + path + ": " + text;
}

size_t helperThreadCount(int requested) {
  if (requested >= 0) return static_cast<size_t>(requested);
  unsigned cores = std::thread::hardware_concurrency();
  if (cores <= 1) return 0;
  return std::min<size_t>(cores - 1, 7);
}

class Walker {
 public:
  Walker(const WalkOptions& options, const std::string& walkRoot, const std::string& reportRoot)
      : options_(options),
        sameRoot_(walkRoot == reportRoot),
        ancestry_(collectGitignoreAncestry(platform::cleanPath(walkRoot))),
        walkRoot_(walkRoot) {
    if (!options_.pattern.empty()) {
      auto glob = Glob::compile(options_.pattern);
      patternValid_ = glob.has_value();  // a malformed pattern matches nothing; callers reject it first
      if (glob) pattern_ = std::move(*glob);
    }
    root_ = std::make_unique<Node>();
    root_->visitedPath = platform::cleanPath(walkRoot);
    root_->reportedPath = platform::cleanPath(reportRoot);
    for (const auto& group : ancestry_.groups) root_->groups.push_back(&group);
  }

  ~Walker() { stopHelpers(); }

  Result<std::vector<FileInfo>> run() {
    if (auto err = options_.ctx.err()) return fail(*err);
    auto rootStat = platform::lstatPath(walkRoot_);
    if (!rootStat) {
      report(walkErrorLine(walkRoot_, rootStat.error().text));
      return std::move(entries_);
    }
    if (rootStat->type != EntryType::Directory) return std::move(entries_);
    {
      std::lock_guard lock(mu_);
      pending_.push_back(root_.get());
    }
    replay(*root_);
    stopHelpers();
    if (cancelled_) return fail(*cancelled_);
    return std::move(entries_);
  }

 private:
  enum class Flow { Continue, Stop };

  void report(const std::string& line) {
    logLine(line);
    if (options_.inaccessible != nullptr) ++*options_.inaccessible;
  }

  // ---- replay, on the calling thread -----------------------------------------------------------

  Flow replay(Node& node) {
    awaitExpanded(node);
    for (Event& event : node.events) {
      if (auto err = options_.ctx.err()) {
        cancelled_ = *err;
        return Flow::Stop;
      }
      switch (event.kind) {
        case Event::Kind::Diagnostic:
          report(event.diagnostic);
          break;
        case Event::Kind::Report:
          if (collected_ >= options_.scanCap) {
            if (options_.scanCapped != nullptr) *options_.scanCapped = true;
            return Flow::Stop;
          }
          if (event.info) collect(*event.info);
          if (event.isFile && options_.limit > 0 && !options_.sortByModTime &&
              static_cast<int64_t>(collected_) >= options_.limit) {
            return Flow::Stop;
          }
          break;
        case Event::Kind::Descend:
          replayed(event);
          if (replay(*event.child) == Flow::Stop) return Flow::Stop;
          continue;
      }
      replayed(event);
    }
    // The whole subtree has been replayed and no helper refers to it any more.
    node.events = {};
    node.children.clear();
    return Flow::Continue;
  }

  // The event's texts are no longer needed; once enough are gone the helpers expand further ahead.
  void replayed(Event& event) {
    event.info.reset();
    event.diagnostic = {};
    if (buffered_.fetch_sub(1) == kResumeBelowEvents) {
      { std::lock_guard lock(mu_); }
      work_.notify_all();
    }
  }

  void collect(FileInfo& info) {
    ++collected_;
    if (!options_.keepEntries) {
      if (options_.onEntry) options_.onEntry(info);
      return;
    }
    entries_.push_back(std::move(info));
    if (options_.onEntry) options_.onEntry(entries_.back());
  }

  // Expands the node here when no helper has taken it yet, else waits for the helper.
  void awaitExpanded(Node& node) {
    std::unique_lock lock(mu_);
    if (node.state == Node::State::Pending) {
      node.state = Node::State::Taken;
      // Usually at the very front: the replay asks for the directories in the order they were queued.
      auto queued = std::find(pending_.begin(), pending_.end(), &node);
      if (queued != pending_.end()) pending_.erase(queued);
      lock.unlock();
      expand(node);
      lock.lock();
      finishExpansion(node);
      return;
    }
    ready_.wait(lock, [&] { return node.state == Node::State::Ready; });
  }

  // Marks the node expanded and queues its subdirectories first, in walk order. Called with mu_ held.
  void finishExpansion(Node& node) {
    node.state = Node::State::Ready;
    buffered_.fetch_add(node.events.size());
    for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) pending_.push_front(it->get());
    ready_.notify_all();
    work_.notify_all();
    if (!helpersStarted_ && pending_.size() >= 2) startHelpers();
  }

  // ---- helpers ----------------------------------------------------------------------------------

  void startHelpers() {
    helpersStarted_ = true;
    size_t count = helperThreadCount(options_.helperThreads);
    try {
      for (size_t i = 0; i < count; ++i) helpers_.emplace_back([this] { helperLoop(); });
    } catch (const std::system_error&) {
      // Out of threads: the helpers that did start and the calling thread finish the walk.
    }
  }

  void stopHelpers() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    work_.notify_all();
    for (auto& helper : helpers_) helper.join();
    helpers_.clear();
  }

  void helperLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      // Expanded directories wait in memory until the replay reaches them: the helpers stay at most
      // about kMaxBufferedEvents entries ahead.
      if (buffered_.load() >= kMaxBufferedEvents) {
        work_.wait(lock, [&] { return stopping_ || buffered_.load() < kResumeBelowEvents; });
      }
      work_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
      if (stopping_) return;
      Node* node = pending_.front();
      pending_.pop_front();
      if (options_.ctx.done()) continue;  // the replay notices and stops; nothing more to prepare
      node->state = Node::State::Taken;
      lock.unlock();
      expand(*node);
      lock.lock();
      finishExpansion(*node);
    }
  }

  // ---- expansion: list one directory and decide about each entry -------------------------------

  void expand(Node& node) {
    std::vector<DirEntry> listing;
    auto reader = platform::DirectoryReader::open(node.visitedPath);
    if (!reader) {
      addDiagnostic(node, walkErrorLine(node.visitedPath, reader.error().text));
      return;
    }
    if (auto err = reader->readAll(listing)) addDiagnostic(node, walkErrorLine(node.visitedPath, err->text));
    std::sort(listing.begin(), listing.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

    // The children see this directory's .gitignore (the walk root's is part of the ancestry). A
    // directory without one costs no open attempt.
    std::vector<const GitignoreGroup*> groups = node.groups;
    if (node.depth > 0) {
      auto found = std::lower_bound(listing.begin(), listing.end(), std::string_view(".gitignore"),
                                    [](const DirEntry& e, std::string_view name) { return e.name < name; });
      if (found != listing.end() && found->name == ".gitignore") {
        std::string file = childPath(node.visitedPath, ".gitignore");
        std::string base =
            ancestry_.walkRootPrefix.empty() ? node.relativePath : ancestry_.walkRootPrefix + "/" + node.relativePath;
        auto group = std::make_unique<GitignoreGroup>(parseGitignoreFile(file, cleanGitignorePath(base)));
        if (!group->rules.empty()) {
          groups.push_back(group.get());
          node.ownGroup = std::move(group);
        }
      }
    }

    std::string scratch;
    for (size_t i = 0; i < listing.size(); ++i) {
      // A huge directory should not delay a cancelled walk; the replay stops at its next event, so
      // an expansion cut short here is never replayed.
      if (i % 1024 == 1023 && options_.ctx.done()) return;
      expandEntry(node, *reader, listing[i], groups, scratch);
    }
  }

  void addDiagnostic(Node& node, std::string line) {
    Event event;
    event.kind = Event::Kind::Diagnostic;
    event.diagnostic = std::move(line);
    node.events.push_back(std::move(event));
  }

  void expandEntry(Node& node, const platform::DirectoryReader& reader, DirEntry& entry,
                   const std::vector<const GitignoreGroup*>& groups, std::string& scratch) {
    std::string visited = childPath(node.visitedPath, entry.name);
    EntryType type = entry.type;
    std::optional<platform::FileStat> stat = entry.stat;
    if (type == EntryType::Unknown) {
      auto st = reader.lstatEntry(entry, visited);
      if (!st) {
        // A vanished entry is simply gone.
        if (st.error().kind != platform::FsErrorKind::NotFound)
          addDiagnostic(node, walkErrorLine(visited, st.error().text));
        return;
      }
      stat = *st;
      type = st->type;
    }
    const bool isDir = type == EntryType::Directory;  // symbolic links are never followed
    const int depth = node.depth + 1;
    std::string relative = node.relativePath.empty() ? entry.name : node.relativePath + "/" + entry.name;
    if (skipped(entry.name, relative, isDir, depth, groups, scratch)) return;
    std::string reported = sameRoot_ ? visited : childPath(node.reportedPath, entry.name);

    if (isDir) {
      if (options_.includeDirs) {
        Event event;
        if (!stat) {
          if (auto st = reader.lstatEntry(entry, visited)) stat = *st;
        }
        if (stat) event.info = FileInfo{reported, entry.name, true, -1, stat->modTime};
        node.events.push_back(std::move(event));
      }
      if (options_.maxDepth >= 1 && depth >= options_.maxDepth) {
        // Every child would be too deep: only find out whether the directory could be listed, so
        // that an unreadable one is still counted.
        if (auto err = platform::probeDirectory(visited)) addDiagnostic(node, walkErrorLine(visited, err->text));
        return;
      }
      auto child = std::make_unique<Node>();
      child->visitedPath = std::move(visited);
      child->reportedPath = std::move(reported);
      child->relativePath = std::move(relative);
      child->depth = depth;
      child->groups = groups;
      Event event;
      event.kind = Event::Kind::Descend;
      event.child = child.get();
      node.events.push_back(std::move(event));
      node.children.push_back(std::move(child));
      return;
    }

    if (!options_.pattern.empty() && !(patternValid_ && pattern_.matches(relative, &options_.ctx))) return;
    Event event;
    event.isFile = true;
    if (!stat && options_.wantsFileInfo && !options_.wantsFileInfo(entry.name)) {
      event.info = FileInfo{std::move(reported), std::move(entry.name), false, -1, {}};
      node.events.push_back(std::move(event));
      return;
    }
    if (!stat) {
      if (auto st = reader.lstatEntry(entry, visited)) stat = *st;  // else it vanished: left out
    }
    if (stat) event.info = FileInfo{std::move(reported), std::move(entry.name), false, stat->size, stat->modTime};
    node.events.push_back(std::move(event));
  }

  bool skipped(const std::string& name, const std::string& relative, bool isDir, int depth,
               const std::vector<const GitignoreGroup*>& groups, std::string& scratch) const {
    if (isDir && name == ".git") return true;
    if (!options_.includeHidden && !name.empty() && name[0] == '.') return true;
    // Cheaper than the .gitignore test and with the same outcome, so it comes first.
    if (options_.maxDepth >= 1 && depth > options_.maxDepth) return true;
    if (groups.empty()) return false;
    std::string_view path = relative;
    if (!ancestry_.walkRootPrefix.empty()) {
      scratch.assign(ancestry_.walkRootPrefix);
      scratch += '/';
      scratch += relative;
      path = scratch;
    }
    return matchGitignoreGroups(groups, path, isDir, &options_.ctx);
  }

  const WalkOptions& options_;
  const bool sameRoot_;
  const GitignoreAncestry ancestry_;
  const std::string walkRoot_;
  Glob pattern_;
  bool patternValid_ = true;
  std::unique_ptr<Node> root_;

  std::vector<FileInfo> entries_;  // replay thread only
  size_t collected_ = 0;           // replay thread only
  // Helpers stop expanding at the first bound and go on once the replay has drained the buffer to
  // the second, so that they are not woken for every entry replayed.
  static constexpr size_t kMaxBufferedEvents = 16384;
  static constexpr size_t kResumeBelowEvents = kMaxBufferedEvents / 2;
  std::atomic<size_t> buffered_{0};  // events of expanded nodes not replayed yet
  std::optional<Error> cancelled_;

  // Guards pending_, every node's state and the helpers' start and stop.
  std::mutex mu_;
  std::condition_variable work_;   // pending_ grew or stopping_ was set
  std::condition_variable ready_;  // a node became Ready
  std::deque<Node*> pending_;      // directories listed by their parent and not taken yet
  bool stopping_ = false;
  bool helpersStarted_ = false;
  std::vector<std::thread> helpers_;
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
