/*
 * Builds small trees on disk, walks them with walkFiles and compares the entries with exact lists,
 * so that a wrong order fails as surely as a missing file. Tests that need just the paths go
 * through walkPaths, which checks that the walk succeeded and strips the root; those that look at
 * sizes, types or errors call walkFiles themselves. The walk reports its side results, the scan
 * cap flag and the count of unreadable directories, through pointers in the options to variables
 * of the test, which must outlive the walk. The last test compares walks with helper threads
 * against one without.
 */
#include "files/walk.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"

namespace quenra::files {
namespace {

using fixture::ChildResult;
using fixture::runAsNobody;
using fixture::TempTree;
using Paths = std::vector<std::string>;

// Cuts the root and one slash off each path: with root "/tmp/t", "/tmp/t/a/b.txt" becomes
// "a/b.txt". The root must have no trailing slash, or the prefix check fails.
Paths relativePaths(const std::string& root, const std::vector<FileInfo>& entries) {
  Paths out;
  for (const auto& e : entries) {
    EXPECT_TRUE(e.path.starts_with(root + "/")) << e.path;
    out.push_back(e.path.substr(root.size() + 1));
  }
  return out;
}

// A failed walk is recorded as a test failure and then gives an empty list. The expectation
// matters for the case that wants no paths at all, which an error would otherwise satisfy.
Paths walkPaths(const std::string& root, const WalkOptions& options = {}) {
  auto entries = walkFiles(root, options);
  EXPECT_TRUE(entries.has_value());
  return entries ? relativePaths(root, *entries) : Paths{};
}

// The tree mixes nested, hidden and git entries. The directory .git is skipped even when hidden
// entries are wanted, while the plain file z/.git is then listed. As z holds nothing else, it
// shows up by default only when directories are reported.
class WalkTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.write("a/b/c/deep.txt");
    tree.write("a/b/mid.txt");
    tree.write("a/top.md");
    tree.write("root.txt");
    tree.write(".hidden");
    tree.write(".config/settings.json");
    tree.write(".git/HEAD");
    tree.write(".gitignore");
    tree.write("z/.git", "gitdir: x\n");  // a file named .git is just hidden
  }
  // GoogleTest builds a new fixture object for each test, so files a test adds or rewrites do not
  // reach the others.
  TempTree tree;
};

// Names are compared within one directory, not as whole paths. "a" sorts before "a-b.txt", so
// everything below a/ comes first; comparing full paths would put "a-b.txt" first, because '-' is
// a lower byte than '/'. Uppercase B precedes both.
TEST_F(WalkTreeTest, DepthFirstInByteOrder) {
  tree.write("B.txt");
  tree.write("a-b.txt");
  EXPECT_EQ(walkPaths(tree.root()),
            (Paths{"B.txt", "a/b/c/deep.txt", "a/b/mid.txt", "a/top.md", "a-b.txt", "root.txt"}));
}

TEST_F(WalkTreeTest, Options) {
  struct Case {
    const char* name;
    WalkOptions options;
    Paths want;
  };
  // Starts from the default options, so each case states only what it changes.
  auto opts = [](auto&& set) {
    WalkOptions o;
    set(o);
    return o;
  };
  // Depth 1 means the root's own children; depth 2 adds a/b and a/top.md but not a/b/c. Patterns
  // are matched against the path below the root and a single star does not cross a slash, so
  // "*.txt" finds root.txt but not a/b/mid.txt. Directories are reported whatever the pattern,
  // even z, which holds no match. A limit of 2 keeps the first two files in walk order.
  const Case cases[] = {
      {"defaults", {}, {"a/b/c/deep.txt", "a/b/mid.txt", "a/top.md", "root.txt"}},
      {"depth 1 with dirs", opts([](WalkOptions& o) { o.maxDepth = 1, o.includeDirs = true; }), {"a", "root.txt", "z"}},
      {"depth 2 with dirs",
       opts([](WalkOptions& o) { o.maxDepth = 2, o.includeDirs = true; }),
       {"a", "a/b", "a/top.md", "root.txt", "z"}},
      {"dirs",
       opts([](WalkOptions& o) { o.includeDirs = true; }),
       {"a", "a/b", "a/b/c", "a/b/c/deep.txt", "a/b/mid.txt", "a/top.md", "root.txt", "z"}},
      {"hidden",
       opts([](WalkOptions& o) { o.includeHidden = true; }),
       {".config/settings.json", ".gitignore", ".hidden", "a/b/c/deep.txt", "a/b/mid.txt", "a/top.md", "root.txt",
        "z/.git"}},
      {"pattern without **", opts([](WalkOptions& o) { o.pattern = "*.txt"; }), {"root.txt"}},
      {"pattern with **",
       opts([](WalkOptions& o) { o.pattern = "**/*.txt"; }),
       {"a/b/c/deep.txt", "a/b/mid.txt", "root.txt"}},
      {"pattern alternatives",
       opts([](WalkOptions& o) { o.pattern = "a/{top.md,b/mid.txt}"; }),
       {"a/b/mid.txt", "a/top.md"}},
      {"pattern does not filter dirs",
       opts([](WalkOptions& o) { o.pattern = "a/*.md", o.includeDirs = true, o.maxDepth = 2; }),
       {"a", "a/b", "a/top.md", "z"}},
      {"malformed pattern matches nothing", opts([](WalkOptions& o) { o.pattern = "[abc"; }), {}},
      {"limit without sort stops early", opts([](WalkOptions& o) { o.limit = 2; }), {"a/b/c/deep.txt", "a/b/mid.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(walkPaths(tree.root(), c.options), c.want) << c.name;
}

// Directories have no size and report -1. Depth 1 leaves exactly a, root.txt and z, in that order.
TEST_F(WalkTreeTest, EntriesCarryNameSizeAndType) {
  tree.write("root.txt", "12345");
  WalkOptions options;
  options.includeDirs = true;
  options.maxDepth = 1;
  auto entries = walkFiles(tree.root(), options);
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "a");
  EXPECT_TRUE((*entries)[0].isDir);
  EXPECT_EQ((*entries)[0].size, -1);
  EXPECT_EQ((*entries)[1].path, tree.path("root.txt"));
  EXPECT_EQ((*entries)[1].name, "root.txt");
  EXPECT_FALSE((*entries)[1].isDir);
  EXPECT_EQ((*entries)[1].size, 5);
}

// wantsFileInfo chooses by name which files get their size looked up. root.txt holds five bytes
// and must still report -1, which shows the lookup was left out, while the order and the set of
// files stay the same.
TEST_F(WalkTreeTest, FilesWithoutWantedInfoAreStillReportedInOrder) {
  tree.write("a/top.md", "123");
  tree.write("root.txt", "12345");
  WalkOptions options;
  options.wantsFileInfo = [](std::string_view name) { return name.ends_with(".md"); };
  auto entries = walkFiles(tree.root(), options);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(relativePaths(tree.root(), *entries), walkPaths(tree.root()));
  for (const FileInfo& e : *entries) EXPECT_EQ(e.size, e.name == "top.md" ? 3 : -1) << e.name;
}

// The rules that skip hidden entries and .git apply below the root, not to the root the caller
// names.
TEST_F(WalkTreeTest, HiddenOrGitRootsAreWalkedThemselves) {
  EXPECT_EQ(walkPaths(tree.path(".config")), Paths{"settings.json"});
  EXPECT_EQ(walkPaths(tree.path(".git")), Paths{"HEAD"});
}

// Times are 10, 30, 20 and 30, so b and d tie and keep their walk order. The limit of 2 must give
// b and d; applied before sorting it would have kept a and b.
TEST(WalkTest, SortNewestFirstWithStableTiesAndLimitAfterSorting) {
  TempTree tree;
  const char* names[] = {"a.txt", "b.txt", "c.txt", "d.txt"};
  const int times[] = {10, 30, 20, 30};
  for (int i = 0; i < 4; ++i) {
    tree.write(names[i]);
    tree.setModTime(names[i], times[i]);
  }
  WalkOptions options;
  options.sortByModTime = true;
  EXPECT_EQ(walkPaths(tree.root(), options), (Paths{"b.txt", "d.txt", "c.txt", "a.txt"}));
  options.limit = 2;
  EXPECT_EQ(walkPaths(tree.root(), options), (Paths{"b.txt", "d.txt"}));
}

// Reaching the cap is not the same as being capped: six files with a cap of 6 are all returned and
// the flag stays false, while a cap of 5 leaves one out and sets it.
TEST(WalkTest, ScanCapStopsAtTheCapAndSaysSo) {
  TempTree tree;
  for (int i = 0; i < 6; ++i) tree.write("f" + std::to_string(i));
  for (size_t cap : {5u, 6u}) {
    bool capped = false;
    WalkOptions options;
    options.scanCap = cap;
    options.scanCapped = &capped;
    auto paths = walkPaths(tree.root(), options);
    EXPECT_EQ(paths.size(), cap);
    EXPECT_EQ(capped, cap == 5) << cap;
  }
  // Directories count against the cap when they are reported.
  tree.write("d/x");
  bool capped = false;
  WalkOptions options;
  options.includeDirs = true;
  options.scanCap = 7;
  options.scanCapped = &capped;
  // The tree now has eight entries, d, d/x and f0 to f5, so a cap of 7 drops f5.
  EXPECT_EQ(walkPaths(tree.root(), options), (Paths{"d", "d/x", "f0", "f1", "f2", "f3", "f4"}));
  EXPECT_TRUE(capped);
}

// Uses the default cap on real files: 100 times 1000 fills it exactly without setting the flag,
// and one more file sets it.
TEST(WalkTest, RealScanCapAtAndAboveOneHundredThousand) {
  TempTree tree;
  // 100 directories of 1000 files each, then one more file.
  for (int d = 0; d < 100; ++d) {
    // Adding 100 gives every directory a three-digit number, d100 to d199, so byte order equals
    // numeric order.
    std::string dir = tree.mkdir("d" + std::to_string(100 + d));
    for (int f = 0; f < 1000; ++f) {
      std::string p = dir + "/" + std::to_string(f);
      FILE* file = std::fopen(p.c_str(), "w");
      ASSERT_NE(file, nullptr);
      std::fclose(file);
    }
  }
  bool capped = false;
  WalkOptions options;
  options.scanCapped = &capped;
  auto all = walkFiles(tree.root(), options);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), kScanCap);
  EXPECT_FALSE(capped);

  // "zz-extra" sorts after d199, so it is the entry the cap drops and the last one returned stays
  // the same.
  tree.write("zz-extra");
  auto capped_walk = walkFiles(tree.root(), options);
  ASSERT_TRUE(capped_walk.has_value());
  EXPECT_EQ(capped_walk->size(), kScanCap);
  EXPECT_TRUE(capped);
  EXPECT_EQ(capped_walk->back().path, all->back().path);  // the first 100000 in walk order
}

// The walk goes into the link's target, but paths start with the link as the caller gave it, not
// with the resolved directory.
TEST(WalkTest, SymlinkedRootIsReportedUnderTheLink) {
  TempTree tree;
  tree.write("target/sub/file.txt");
  std::string link = tree.symlink(tree.path("target"), "link");
  auto entries = walkFiles(link, {});
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].path, link + "/sub/file.txt");
}

// Neither link is an error or a way in: a followed dirlink would add dirlink/inside.txt to the
// list. The broken link is listed like any other file.
TEST(WalkTest, SymlinksBelowTheRootAreFilesAndNotFollowed) {
  TempTree tree;
  tree.write("real/inside.txt");
  tree.symlink(tree.path("real"), "dirlink");
  tree.symlink(tree.path("nowhere"), "broken");
  WalkOptions options;
  options.includeDirs = true;
  auto entries = walkFiles(tree.root(), options);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(relativePaths(tree.root(), *entries), (Paths{"broken", "dirlink", "real", "real/inside.txt"}));
  EXPECT_FALSE((*entries)[1].isDir);
  EXPECT_GE((*entries)[1].size, 0);  // the link's own size
}

// Cancellation gives an error, not a partial or empty list, so a caller can tell it from a
// directory without files.
TEST(WalkTest, CancelledContextAbortsTheWalk) {
  TempTree tree;
  tree.write("a.txt");
  WalkOptions options;
  options.ctx = Context::background().withCancel();
  options.ctx.cancel();
  auto entries = walkFiles(tree.root(), options);
  ASSERT_FALSE(entries.has_value());
  EXPECT_TRUE(entries.error().is(Sentinel::Canceled));
  EXPECT_EQ(entries.error().text(), "context canceled");
}

// The cancel races with the walks on purpose. Each round must return all 2000 files or the
// cancellation error; a shorter list without an error would fail the size check.
TEST(WalkTest, CancellationDuringTheWalkStopsIt) {
  TempTree tree;
  for (int i = 0; i < 2000; ++i) tree.write("d" + std::to_string(i % 20) + "/f" + std::to_string(i));
  WalkOptions options;
  options.ctx = Context::background().withCancel();
  // The thread uses options by reference and must be joined before the test returns. The checks up
  // to the join are EXPECTs, because an ASSERT that returned early would destroy a running
  // std::thread and end the program.
  std::thread canceller([&] { options.ctx.cancel(); });
  // However far the walk got, it either finished before the cancel or reports it.
  for (int round = 0; round < 50; ++round) {
    auto entries = walkFiles(tree.root(), options);
    if (!entries) {
      EXPECT_TRUE(entries.error().is(Sentinel::Canceled));
      break;
    }
    EXPECT_EQ(entries->size(), 2000u);
  }
  canceller.join();
  // After the join the cancel has surely happened, so this walk must fail however the rounds went.
  EXPECT_FALSE(walkFiles(tree.root(), options).has_value());
}

TEST(WalkTest, PermissionDeniedDirectoryIsCountedAndLogged) {
  TempTree tree;
  tree.write("ok/a.txt");
  tree.write("locked/secret.txt");
  tree.write("z.txt");
  std::filesystem::permissions(tree.path("locked"), std::filesystem::perms::none);
  // The user nobody has to be able to enter the root, or the walk would fail there and not at the
  // locked directory.
  std::filesystem::permissions(tree.root(), std::filesystem::perms::all);  // mkdtemp made it 0700
  // Returns a code because a failed expectation in a child process would not reach this one: 10
  // for a failed walk, 11 for wrong paths, 12 for a wrong count of unreadable directories.
  auto walkAndCheck = [&]() -> int {
    int64_t inaccessible = 0;
    WalkOptions options;
    options.inaccessible = &inaccessible;
    auto entries = walkFiles(tree.root(), options);
    if (!entries) return 10;
    if (relativePaths(tree.root(), *entries) != Paths{"ok/a.txt", "z.txt"}) return 11;
    if (inaccessible != 1) return 12;
    return 0;
  };
  ChildResult child;
  if (geteuid() == 0) {
    // root reads every directory, so the walk runs as "nobody" in a child process.
    child = runAsNobody(walkAndCheck);
    if (WIFEXITED(child.status) && WEXITSTATUS(child.status) == 90) GTEST_SKIP() << "cannot switch to user nobody";
  } else {
    ::testing::internal::CaptureStderr();
    // Packs the code the way a wait status holds an exit code, in the second byte, so the checks
    // below serve both branches: 11 becomes 0x0B00 and WEXITSTATUS gives 11 again.
    child.status = walkAndCheck() << 8;
    child.stderrText = ::testing::internal::GetCapturedStderr();
  }
  ASSERT_TRUE(WIFEXITED(child.status));
  EXPECT_EQ(WEXITSTATUS(child.status), 0) << child.stderrText;
  std::string want =
      "quenra: walk error at " + tree.path("locked") + ": open " + tree.path("locked") + ": permission denied\n";
  EXPECT_NE(child.stderrText.find(want), std::string::npos) << child.stderrText;
  // A single newline means the directory was logged once and nothing else was written.
  EXPECT_EQ(std::count(child.stderrText.begin(), child.stderrText.end(), '\n'), 1) << child.stderrText;
}

}  // namespace
}  // namespace quenra::files

namespace quenra::files {
namespace {

// A pseudo-random tree with nested .gitignore files, hidden entries and a git root: the parallel
// walk must give exactly what the walk on the calling thread alone gives, for every option set.
TEST(WalkTest, ParallelWalkMatchesTheSingleThreadedWalk) {
  fixture::TempTree tree;
  tree.mkdir(".git");
  tree.write(".gitignore", "*.log\nbuild/\n!keep.log\n");
  // A fixed seed builds the same tree on each run, so a mismatch can be repeated. The unsigned
  // arithmetic wraps by definition, and the low eight bits are dropped because they repeat quickly
  // in this kind of generator.
  uint32_t state = 12345;
  auto next = [&](uint32_t bound) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % bound;
  };
  // The empty string stands for the root, so it can be drawn as a parent too. New directories join
  // the list and can become parents in turn, which gives the tree its depth.
  std::vector<std::string> dirs = {""};
  for (int i = 0; i < 300; ++i) {
    std::string parent = dirs[next(static_cast<uint32_t>(dirs.size()))];
    const char* names[] = {"src", "lib", "build", ".cache", "docs", "a", "b"};
    std::string dir = (parent.empty() ? "" : parent + "/") + names[next(7)] + std::to_string(i % 17);
    tree.mkdir(dir);
    dirs.push_back(dir);
    if (next(10) == 0) tree.write(dir + "/.gitignore", next(2) ? "*.md\n" : "/a*\n!a1\n");
  }
  for (int i = 0; i < 3000; ++i) {
    const std::string& dir = dirs[next(static_cast<uint32_t>(dirs.size()))];
    const char* exts[] = {".txt", ".md", ".log", ".go"};
    std::string name = (next(8) == 0 ? "." : "") + std::string("f") + std::to_string(i) + exts[next(4)];
    tree.write((dir.empty() ? "" : dir + "/") + name);
  }
  struct Case {
    int maxDepth;
    bool hidden;
    bool dirs;
    const char* pattern;
    int64_t limit;
    size_t cap;
  };
  // The cases pair the ways of stopping early, by depth, limit and cap, with different filters,
  // since helpers that read ahead must not change where the result ends.
  const Case cases[] = {
      {0, false, false, "", 0, kScanCap},        {0, true, true, "", 0, kScanCap},    {3, false, true, "", 0, kScanCap},
      {0, false, false, "**/*.go", 0, kScanCap}, {0, true, false, "", 100, kScanCap}, {0, false, true, "", 0, 777},
      {2, true, true, "", 0, kScanCap},
  };
  for (const auto& c : cases) {
    WalkOptions options;
    options.maxDepth = c.maxDepth;
    options.includeHidden = c.hidden;
    options.includeDirs = c.dirs;
    options.pattern = c.pattern;
    options.limit = c.limit;
    options.scanCap = c.cap;
    bool cappedAlone = false;
    options.scanCapped = &cappedAlone;
    // With no helpers the calling thread does all the work; this run is the reference for the ones
    // below.
    options.helperThreads = 0;
    auto alone = walkFiles(tree.root(), options);
    ASSERT_TRUE(alone.has_value());
    for (int helpers : {1, 3, 7}) {
      bool capped = false;
      // Each parallel run gets its own flag, so the reference result in cappedAlone is not
      // overwritten.
      options.scanCapped = &capped;
      options.helperThreads = helpers;
      auto parallel = walkFiles(tree.root(), options);
      ASSERT_TRUE(parallel.has_value());
      ASSERT_EQ(parallel->size(), alone->size()) << "depth " << c.maxDepth << " helpers " << helpers;
      for (size_t i = 0; i < alone->size(); ++i) {
        EXPECT_EQ((*parallel)[i].path, (*alone)[i].path);
        EXPECT_EQ((*parallel)[i].size, (*alone)[i].size);
        EXPECT_EQ((*parallel)[i].isDir, (*alone)[i].isDir);
      }
      EXPECT_EQ(capped, cappedAlone);
    }
    // Only the cap of 777 is small enough to be hit; the limit of 100 ends a walk without counting
    // as capped.
    EXPECT_EQ(cappedAlone, c.cap == 777);
  }
}

}  // namespace
}  // namespace quenra::files
