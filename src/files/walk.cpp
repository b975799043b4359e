#include "files/walk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/log.h"
#include "files/file_workers.h"
#include "files/gitignore.h"
#include "files/glob.h"
#include "platform/cpu.h"
#include "platform/fs.h"
#include "platform/path.h"

namespace quenra::files {

namespace {

using platform::DirEntry;
using platform::EntryType;

// The walk is depth first over directories in name order, and everything it reports (entries,
// diagnostics, the inaccessible count, where the scan cap or the limit stops it) is defined by that
// order. Listing a directory and reading its entries' metadata is the slow part and depends only
// on the directory and its ancestors' .gitignore rules, so the walk's threads "expand" directories
// in any order into lists of events, and the events are then "retired" strictly in walk order, one
// thread at a time: by whichever thread expands the directory that the retiring waits for. No
// thread waits for another while there is a directory to expand, and the result is the same as
// that of a plain sequential walk, however the threads are scheduled.

struct Node;

// Texts live in their directory's Node::text, so that an event costs no allocation of its own: the
// events are freed by whichever thread retires them, and a free from another thread than the one
// that allocated is what the C library's allocator does worst.
struct Event {
  enum class Kind : uint8_t { Diagnostic, Report, Descend };
  Kind kind = Kind::Report;
  bool isFile = false;   // Report: the limit is checked after a file
  bool hasInfo = false;  // Report: false when the entry's metadata could not be read
  bool isDir = false;    // Report
  uint32_t textOffset = 0;  // Report: the entry's name; Diagnostic: the whole log line
  uint32_t textSize = 0;
  int64_t size = -1;  // Report
  platform::FileTime modTime;
  Node* child = nullptr;  // Descend
};

struct Node {
  enum class State : uint8_t { Pending, Taken, Ready };

  std::string visitedPath;
  std::string reportedPath;
  std::string relativePath;                   // "/"-separated, "" for the walk root
  int depth = 0;                              // components of relativePath
  std::string walkOrder;                      // sorts as the walk visits: see EarlierInWalk
  std::vector<const GitignoreGroup*> groups;  // the ancestors' rules, top first

  std::atomic<State> state{State::Pending};  // written with Walker::mu_ held
  std::unique_ptr<GitignoreGroup> ownGroup;
  std::vector<Event> events;
  std::string text;  // the events' texts
  std::vector<std::unique_ptr<Node>> children;
};

// A directory's walkOrder is its parent's followed by its number among the parent's
// subdirectories, in four bytes, most significant first: so every directory sorts after its
// ancestors and its earlier siblings' subtrees, and before its later siblings.
struct EarlierInWalk {
  bool operator()(const Node* a, const Node* b) const { return a->walkOrder < b->walkOrder; }
};

std::string childWalkOrder(const std::string& parent, size_t index) {
  std::string out = parent;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((index >> shift) & 0xFF);
  return out;
}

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
  return std::min<size_t>(platform::usableCores() - 1, 7);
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

  Result<std::vector<FileInfo>> run() {
    if (auto err = options_.ctx.err()) return fail(*err);
    auto rootStat = platform::lstatPath(walkRoot_);
    if (!rootStat) {
      report(walkErrorLine(walkRoot_, rootStat.error().text));
      return std::move(entries_);
    }
    if (rootStat->type != EntryType::Directory) return std::move(entries_);
    pending_.insert(root_.get());
    pendingCount_.store(1);
    awaited_ = root_.get();
    frames_.push_back(Frame{root_.get(), 0, 0});
    // The calling thread alone until the walk proves big enough for helpers, then with helpers
    // from the threads the file tools share, which keeps the walk from starting threads (and the
    // C library from giving each new thread's allocations a heap of its own).
    const size_t helpers = helperThreadCount(options_.helperThreads);
    alone_ = helpers > 0;
    work();
    alone_ = false;
    if (!walkFinished()) runWithHelpers(helpers, [this] { work(); });
    if (cancelled_) return fail(*cancelled_);
    return std::move(entries_);
  }

 private:
  // Where the retiring stands in one directory of the path from the root.
  struct Frame {
    Node* node;
    size_t next;       // the next event to retire
    size_t unreleased;  // events retired and not yet taken off the buffer count
  };

  void report(std::string_view line) {
    logLine(line);
    if (options_.inaccessible != nullptr) ++*options_.inaccessible;
  }

  // ---- the loop of every walk thread -------------------------------------------------------------

  // Expands the directories waiting, earliest in walk order first; in between, side work; returns
  // when the walk is over, or while the calling thread walks alone, once helpers pay off.
  void work() {
    bool throttled = false;
    std::unique_lock lock(mu_);
    for (;;) {
      if (finished_) return;
      if (options_.ctx.done()) {
        finish(options_.ctx.err());
        return;
      }
      if (alone_ && helpersPayOff()) return;
      if (retirePaused_) {
        retirePaused_ = false;
        lock.unlock();
        retire();
        lock.lock();
        continue;
      }
      if (Node* node = takeExpandable(throttled)) {
        lock.unlock();
        expand(*node);
        lock.lock();
        if (finishExpansion(*node)) {
          lock.unlock();
          retire();
          lock.lock();
        }
        continue;
      }
      auto ready = [&] { return finished_ || expandable(throttled); };
      if (!options_.sideWork) {
        idleThreads_.fetch_add(1);
        work_.wait(lock, ready);
        idleThreads_.fetch_sub(1);
        continue;
      }
      lock.unlock();
      bool worked = false;
      while (!finishing_.load(std::memory_order_relaxed) && !directoryWaiting(throttled) &&
             options_.sideWork()) {
        worked = true;
      }
      lock.lock();
      // Side work comes from entries retired, which wakes nobody: a thread without any looks
      // again after a moment.
      if (!worked) {
        idleThreads_.fetch_add(1);
        work_.wait_for(lock, kSideWorkPoll, ready);
        idleThreads_.fetch_sub(1);
      }
    }
  }

  // A walk of more than one directory, or with side work to share, pays for helpers. Read by the
  // calling thread while it walks alone.
  bool helpersPayOff() const {
    if (pendingCount_.load(std::memory_order_relaxed) >= 2) return true;
    return options_.sideWork && collected_ >= kSideWorkStartEntries;
  }

  bool walkFinished() {
    std::lock_guard lock(mu_);
    return finished_;
  }

  // Expanded directories wait in memory until their events are retired: expanding pauses once
  // kMaxBufferedEvents wait and goes on when fewer than kResumeBelowEvents do, so that the threads
  // stay at most about that far ahead and are not woken for every event retired. (The retiring
  // itself expands what it needs next when nobody has taken it.) With mu_ held.
  bool expandable(bool& throttled) const {
    if (pending_.empty()) return false;
    const size_t buffered = buffered_.load();
    if (buffered >= kMaxBufferedEvents) {
      throttled = true;
    } else if (buffered < kResumeBelowEvents) {
      throttled = false;
    }
    return !throttled;
  }

  // With mu_ held: the directory to expand next, taken, or null.
  Node* takeExpandable(bool& throttled) {
    if (!expandable(throttled)) return nullptr;
    Node* node = *pending_.begin();
    pending_.erase(pending_.begin());
    pendingCount_.store(pending_.size(), std::memory_order_relaxed);
    node->state.store(Node::State::Taken);
    return node;
  }

  // Read without the lock between pieces of side work.
  bool directoryWaiting(bool throttled) const {
    if (pendingCount_.load(std::memory_order_relaxed) == 0) return false;
    return buffered_.load(std::memory_order_relaxed) < (throttled ? kResumeBelowEvents : kMaxBufferedEvents);
  }

  // Marks the node expanded and queues its subdirectories. With mu_ held; true when the retiring
  // waits for this node, and so passes to the thread that expanded it.
  bool finishExpansion(Node& node) {
    buffered_.fetch_add(node.events.size());
    for (const auto& child : node.children) pending_.insert(child.get());
    pendingCount_.store(pending_.size(), std::memory_order_relaxed);
    if (!node.children.empty() && idleThreads_.load(std::memory_order_relaxed) > 0) {
      if (node.children.size() == 1) {
        work_.notify_one();
      } else {
        work_.notify_all();
      }
    }
    // Last: from here on the retiring may read the node without the lock, and free it.
    node.state.store(Node::State::Ready, std::memory_order_release);
    if (awaited_ != &node || finished_) return false;
    awaited_ = nullptr;
    return true;
  }

  // Ends the walk (with the error of a cancelled one). With mu_ held.
  void finish(std::optional<Error> err) {
    if (finished_) return;
    finished_ = true;
    finishing_.store(true);
    if (err) cancelled_ = std::move(err);
    work_.notify_all();
  }

  void finishLocked(std::optional<Error> err = std::nullopt) {
    std::lock_guard lock(mu_);
    finish(std::move(err));
  }

  // ---- retiring, one thread at a time --------------------------------------------------------------

  // Retires events in walk order until it reaches a directory not expanded yet, which the thread
  // that expands it then goes on from, or until the walk is over.
  void retire() {
    for (;;) {
      Frame& frame = frames_.back();
      Node& node = *frame.node;
      bool descended = false;  // then frame no longer refers into frames_
      while (!descended && frame.next < node.events.size()) {
        if (auto err = options_.ctx.err()) return finishLocked(std::move(err));
        if (alone_ && helpersPayOff()) {
          // The helpers start, and some thread goes on from here.
          std::lock_guard lock(mu_);
          retirePaused_ = true;
          return;
        }
        Event& event = node.events[frame.next++];
        ++frame.unreleased;
        switch (event.kind) {
          case Event::Kind::Diagnostic:
            report(textOf(node, event));
            break;
          case Event::Kind::Report:
            if (collected_ >= options_.scanCap) {
              if (options_.scanCapped != nullptr) *options_.scanCapped = true;
              return finishLocked();
            }
            if (event.hasInfo) collect(node, event);
            if (event.isFile && options_.limit > 0 && !options_.sortByModTime &&
                static_cast<int64_t>(collected_) >= options_.limit) {
              return finishLocked();
            }
            break;
          case Event::Kind::Descend:
            release(frame.unreleased);
            frame.unreleased = 0;
            frames_.push_back(Frame{event.child, 0, 0});
            if (!reachable(*event.child)) return;
            descended = true;
            continue;
        }
      }
      if (descended) continue;
      release(frame.unreleased);
      // The whole subtree has been retired and no other thread refers to it any more.
      node.events = {};
      node.text = {};
      node.children.clear();
      frames_.pop_back();
      if (frames_.empty()) return finishLocked();
    }
  }

  // True when the retiring can go on into the node now, if need be after expanding it here; false
  // when another thread is expanding it, which then goes on from there.
  bool reachable(Node& node) {
    if (node.state.load(std::memory_order_acquire) == Node::State::Ready) return true;
    std::unique_lock lock(mu_);
    if (node.state.load() == Node::State::Ready) return true;
    if (node.state.load() == Node::State::Taken) {
      awaited_ = &node;
      return false;
    }
    pending_.erase(&node);
    pendingCount_.store(pending_.size(), std::memory_order_relaxed);
    node.state.store(Node::State::Taken);
    lock.unlock();
    expand(node);
    lock.lock();
    finishExpansion(node);
    return true;
  }

  // Retired events leave the buffer; once enough have, expanding goes on.
  void release(size_t events) {
    if (events == 0) return;
    const size_t before = buffered_.fetch_sub(events);
    if (before >= kResumeBelowEvents && before - events < kResumeBelowEvents) {
      { std::lock_guard lock(mu_); }
      work_.notify_all();
    }
  }

  static std::string_view textOf(const Node& node, const Event& event) {
    return std::string_view(node.text).substr(event.textOffset, event.textSize);
  }

  void collect(const Node& node, const Event& event) {
    ++collected_;
    if (!options_.keepEntries && !options_.onEntry) return;
    // Without keeping entries, one FileInfo serves them all.
    FileInfo fresh;
    FileInfo& info = options_.keepEntries ? fresh : reused_;
    const std::string_view name = textOf(node, event);
    info.path.assign(node.reportedPath);
    if (!info.path.empty() && info.path.back() != '/' && info.path.back() != platform::pathSeparator()) {
      info.path += platform::pathSeparator();
    }
    info.path += name;
    info.name.assign(name);
    info.isDir = event.isDir;
    info.size = event.size;
    info.modTime = event.modTime;
    if (!options_.keepEntries) {
      options_.onEntry(info);
      return;
    }
    entries_.push_back(std::move(info));
    if (options_.onEntry) options_.onEntry(entries_.back());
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
      // A huge directory should not delay a cancelled walk; the retiring stops at its next event,
      // so an expansion cut short here is never retired.
      if (i % 1024 == 1023 && options_.ctx.done()) return;
      expandEntry(node, *reader, listing[i], groups, scratch);
    }
  }

  static void addText(Node& node, Event& event, std::string_view text) {
    event.textOffset = static_cast<uint32_t>(node.text.size());
    event.textSize = static_cast<uint32_t>(text.size());
    node.text += text;
  }

  void addDiagnostic(Node& node, const std::string& line) {
    Event event;
    event.kind = Event::Kind::Diagnostic;
    addText(node, event, line);
    node.events.push_back(event);
  }

  // An entry to report; without metadata when stat is null.
  void addReport(Node& node, const std::string& name, bool isDir, const platform::FileStat* stat) {
    Event event;
    event.isFile = !isDir;
    event.isDir = isDir;
    event.hasInfo = stat != nullptr;
    if (stat != nullptr) {
      event.size = isDir ? -1 : stat->size;
      event.modTime = stat->modTime;
    }
    addText(node, event, name);
    node.events.push_back(event);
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
    if (isDir) {
      if (options_.includeDirs) {
        if (!stat) {
          if (auto st = reader.lstatEntry(entry, visited)) stat = *st;
        }
        addReport(node, entry.name, true, stat ? &*stat : nullptr);
      }
      if (options_.maxDepth >= 1 && depth >= options_.maxDepth) {
        // Every child would be too deep: only find out whether the directory could be listed, so
        // that an unreadable one is still counted.
        if (auto err = platform::probeDirectory(visited)) addDiagnostic(node, walkErrorLine(visited, err->text));
        return;
      }
      auto child = std::make_unique<Node>();
      child->reportedPath = sameRoot_ ? visited : childPath(node.reportedPath, entry.name);
      child->visitedPath = std::move(visited);
      child->relativePath = std::move(relative);
      child->depth = depth;
      child->walkOrder = childWalkOrder(node.walkOrder, node.children.size());
      child->groups = groups;
      Event event;
      event.kind = Event::Kind::Descend;
      event.child = child.get();
      node.events.push_back(event);
      node.children.push_back(std::move(child));
      return;
    }

    if (!options_.pattern.empty() && !(patternValid_ && pattern_.matches(relative, &options_.ctx))) return;
    if (!stat && options_.wantsFileInfo && !options_.wantsFileInfo(entry.name)) {
      const platform::FileStat unknown{EntryType::File, -1, {}};
      addReport(node, entry.name, false, &unknown);
      return;
    }
    if (!stat) {
      if (auto st = reader.lstatEntry(entry, visited)) stat = *st;  // else it vanished: left out
    }
    addReport(node, entry.name, false, stat ? &*stat : nullptr);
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

  // The retiring thread's alone.
  std::vector<Frame> frames_;      // the path of directories being retired, from the root
  std::vector<FileInfo> entries_;
  FileInfo reused_;
  size_t collected_ = 0;

  static constexpr size_t kMaxBufferedEvents = 16384;
  static constexpr size_t kResumeBelowEvents = kMaxBufferedEvents / 2;
  std::atomic<size_t> buffered_{0};  // events of expanded nodes not retired yet
  // Side work: helpers start once this many entries were collected, and a thread without any
  // looks again after this long.
  static constexpr size_t kSideWorkStartEntries = 64;
  static constexpr std::chrono::microseconds kSideWorkPoll{200};

  // Guards pending_, awaited_, retirePaused_, finished_, cancelled_ and the nodes' state changes.
  std::mutex mu_;
  std::condition_variable work_;  // pending_ grew, the buffer drained, or the walk is over
  std::set<Node*, EarlierInWalk> pending_;  // directories listed by their parent and not taken yet
  std::atomic<size_t> pendingCount_{0};  // pending_.size(), for reading without the lock
  // The directory the retiring waits for; null while some thread retires.
  const Node* awaited_ = nullptr;
  bool retirePaused_ = false;  // the retiring stopped for the helpers to start
  bool finished_ = false;      // all retired, or stopped early
  std::atomic<bool> finishing_{false};  // finished_, for reading without the lock
  std::optional<Error> cancelled_;
  std::atomic<int> idleThreads_{0};  // threads waiting on work_
  // The calling thread walks alone; written before any helper runs.
  bool alone_ = false;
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
