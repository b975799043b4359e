/*
 * Runs grepFiles over trees built on disk and checks which files come back, in what order, with
 * which message and truncation, and which errors end a call. Requests are built by input and,
 * where success is expected, mostly run through mustGrep; relative then cuts the reply's absolute
 * paths back to names inside the tree. Modification times are set by hand because the newest file
 * comes first and times of quick successive writes would not be dependable. Several tests repeat a
 * search with different worker counts, since threads must not change the answer.
 */
#include "files/grep_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "fixture.h"

namespace quenra::files {
namespace {

using fixture::TempTree;
using Paths = std::vector<std::string>;

GrepFilesInput input(std::string pattern, std::string path, std::optional<std::string> include = std::nullopt,
                     std::optional<int64_t> limit = std::nullopt, std::optional<bool> hidden = std::nullopt) {
  return {std::move(pattern), std::move(path), std::move(include), limit, hidden};
}

// Expects each path to begin with the tree's root; the extra 1 skips the slash after it, so root +
// "/src/a.ts" becomes "src/a.ts".
Paths relative(const TempTree& tree, const GrepFilesOutput& out) {
  Paths paths;
  for (const std::string& p : out.files) paths.push_back(p.substr(tree.root().size() + 1));
  return paths;
}

// For calls that must succeed. An error is recorded as a failure and an empty output returned, so
// the caller's own checks still run; a caller that takes the first or last file has to check the
// size before.
GrepFilesOutput mustGrep(const GrepFilesInput& in, const GrepSearchSettings& settings = {}) {
  auto outcome = grepFiles(Context::background(), in, settings);
  EXPECT_FALSE(outcome.error) << outcome.error->text();
  return outcome.output.value_or(GrepFilesOutput{});
}

// Each test gets a fresh tree in which nearly every file holds some form of "foo", so a file
// absent from a reply was left out by a rule: bin.dat is binary, .venv is hidden, gen is listed in
// .gitignore, and .git is not searched even with hidden files on.
class GrepFilesTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int age = 0;
    struct File {
      const char* path;
      std::string content;
    };
    // oldest first
    for (const File& f :
         {File{"old.go", "func foo() {}\n"}, File{"src/a.ts", "const foo = 1;\n"}, File{"src/b.tsx", "<Foo/>\n"},
          File{"src/c.txt", "nothing\n"}, File{"bin.dat", std::string("foo\0\1", 5)}, File{".venv/lib.py", "foo\n"},
          File{".git/config", "foo\n"}, File{"gen/out.ts", "foo\n"}, File{".gitignore", "gen/\n"},
          File{"new.md", "# foo\n"}}) {
      tree.write(f.path, f.content);
      // The time has to be set after the write, which would otherwise replace it with the current
      // time. Ages run from 1 to 10, one second apart, so the order of the list above decides the
      // order of results.
      tree.setModTime(f.path, ++age);
    }
  }
  TempTree tree;
};

TEST_F(GrepFilesTreeTest, FindsMatchingFilesNewestFirst) {
  struct Case {
    GrepFilesInput in;
    Paths want;
  };
  // A blank or empty include counts as no include. Asking for hidden files adds .venv/lib.py at
  // its place by age, between new.md and src/a.ts.
  const Case cases[] = {
      {input("foo", tree.root()), {"new.md", "src/a.ts", "old.go"}},
      {input("(?i)foo", tree.root()), {"new.md", "src/b.tsx", "src/a.ts", "old.go"}},
      {input("foo", tree.root(), "*.{ts,tsx}"), {"src/a.ts"}},
      {input("(?i)foo", tree.root(), "*.{ts,tsx}"), {"src/b.tsx", "src/a.ts"}},
      {input("foo", tree.root(), "   "), {"new.md", "src/a.ts", "old.go"}},
      {input("foo", tree.root(), ""), {"new.md", "src/a.ts", "old.go"}},
      {input("foo", tree.root(), std::nullopt, std::nullopt, true), {"new.md", ".venv/lib.py", "src/a.ts", "old.go"}},
      {input("^func foo\\(\\)", tree.root()), {"old.go"}},
      {input("absent", tree.root()), {}},
  };
  for (const Case& c : cases) {
    GrepFilesOutput out = mustGrep(c.in);
    EXPECT_EQ(relative(tree, out), c.want) << c.in.pattern;
    EXPECT_EQ(out.fileCount, static_cast<int64_t>(c.want.size()));
    // The message carries the pattern in quoted form, so the backslashes of ^func foo\(\) appear
    // escaped there.
    EXPECT_EQ(out.message,
              strprintf("Found %zu files matching pattern %s", c.want.size(), quote(c.in.pattern).c_str()));
    EXPECT_FALSE(out.truncation);
    // Also holds for the pattern without matches: the JSON must then contain an empty array, not
    // null or a missing key.
    EXPECT_TRUE(record::toJson(out)["files"].is_array());
  }
}

TEST_F(GrepFilesTreeTest, SingleFile) {
  struct Case {
    std::string file;
    std::optional<std::string> include;
    Paths want;
    std::string message;
  };
  // A file that does not fit the include pattern is not an error: the call succeeds with no files
  // and a message of its own. The binary file holds "foo" and still counts as no match.
  const Case cases[] = {
      {"src/a.ts", std::nullopt, {"src/a.ts"}, "Found 1 files matching pattern \"foo\""},
      {"src/c.txt", std::nullopt, {}, "Found 0 files matching pattern \"foo\""},
      {"bin.dat", std::nullopt, {}, "Found 0 files matching pattern \"foo\""},
      {"src/a.ts", "*.ts", {"src/a.ts"}, "Found 1 files matching pattern \"foo\""},
      // the walk's skip rules do not apply to a file named directly
      {"gen/out.ts", std::nullopt, {"gen/out.ts"}, "Found 1 files matching pattern \"foo\""},
      {"src/a.ts", "*.go", {}, "File " + quote(tree.path("src/a.ts")) + " does not match include pattern \"*.go\""},
  };
  for (const Case& c : cases) {
    GrepFilesOutput out = mustGrep(input("foo", tree.path(c.file), c.include));
    EXPECT_EQ(relative(tree, out), c.want) << c.file;
    EXPECT_EQ(out.fileCount, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(out.message, c.message);
    EXPECT_FALSE(out.truncation);
  }
}

TEST_F(GrepFilesTreeTest, FailuresBeforeTheSearch) {
  const std::string missing = tree.path("missing");
  struct Case {
    GrepFilesInput in;
    std::string text;
  };
  // Cases with two mistakes fix the order of the checks. A bad pattern is reported before a
  // relative path, and a missing path before a bad include. The include is checked even when the
  // path names a file, as the last case shows.
  const Case cases[] = {
      {input(" ", tree.root()), "Validation error: the 'pattern' parameter is required"},
      {input("(foo", tree.root()), "Validation error: invalid regex pattern: missing ): (foo"},
      {input("(foo", "relative"), "Validation error: invalid regex pattern: missing ): (foo"},
      {input("a(?<=b)", tree.root()), "Validation error: invalid regex pattern: invalid perl operator: (?<"},
      {input("foo", ""), "Validation error: the 'path' parameter is required"},
      {input("foo", "rel/path"), "Validation error: path must be absolute: rel/path"},
      {input("foo", missing), "Not found: path not found: " + missing},
      {input("foo", missing, "src/*.txt"), "Not found: path not found: " + missing},
      {input("foo", tree.root(), "src/*.txt"),
       "Validation error: include pattern \"src/*.txt\" cannot contain a path separator: it is matched against each "
       "file's base name, not its path"},
      {input("foo", tree.root(), "src\\*.txt"),
       "Validation error: include pattern \"src\\\\*.txt\" cannot contain a path separator: it is matched against "
       "each file's base name, not its path"},
      {input("foo", tree.root(), "[abc"), "Validation error: invalid glob pattern \"[abc\": syntax error in pattern"},
      {input("foo", tree.path("src/a.ts"), "*.{ts"),
       "Validation error: invalid glob pattern \"*.{ts\": syntax error in pattern"},
  };
  for (const Case& c : cases) {
    auto outcome = grepFiles(Context::background(), c.in);
    ASSERT_TRUE(outcome.error) << c.text;
    EXPECT_EQ(outcome.error->text(), c.text);
    EXPECT_FALSE(outcome.output);
  }
}

TEST(GrepFilesTest, LimitPlusOneStopsTheSearch) {
  TempTree tree;
  for (int i = 0; i < 101; ++i) {
    const std::string name = strprintf("m%03d.txt", i);
    tree.write(name, "x\nthe token\n");
    // Age and name run in parallel, so the files the walk meets first are also the newest. A
    // search that stops early therefore returns the same files as one that sorts them all, and the
    // expected names below hold for every limit.
    tree.setModTime(name, 1000 - i);  // m000 is the newest
  }
  struct Case {
    std::optional<int64_t> limit;
    size_t files;  // how many of the 101 exist
    size_t returned;
    bool more;
  };
  // the last case removes one file
  const Case cases[] = {{std::nullopt, 101, 100, true}, {0, 101, 100, true},     {3, 101, 3, true},
                        {2000, 101, 101, false},        {5000, 101, 101, false}, {std::nullopt, 100, 100, false}};
  for (const Case& c : cases) {
    // The removal is permanent for this tree, so the case with 100 files has to stay last.
    if (c.files == 100) std::filesystem::remove(tree.path("m100.txt"));
    for (size_t workers : {size_t{1}, size_t{4}}) {
      GrepFilesOutput out = mustGrep(input("token", tree.root(), std::nullopt, c.limit), {workers});
      // Must be fatal, because front and back below are undefined on an empty list.
      ASSERT_EQ(out.files.size(), c.returned);
      EXPECT_EQ(relative(tree, out).front(), "m000.txt");
      EXPECT_EQ(relative(tree, out).back(), strprintf("m%03zu.txt", c.returned - 1));
      const int64_t limit = c.limit && *c.limit >= 1 ? std::min<int64_t>(*c.limit, 2000) : 100;
      if (c.more) {
        EXPECT_EQ(out.message, strprintf("Found %zu files matching pattern \"token\" (limit %lld reached; more "
                                         "matches exist)",
                                         c.returned, static_cast<long long>(limit)));
        ASSERT_TRUE(out.truncation);
        EXPECT_TRUE(out.truncation->truncated);
        // The total stays unset because a search that stops early cannot know it.
        EXPECT_FALSE(out.truncation->totalCount);
      } else {
        EXPECT_EQ(out.message, strprintf("Found %zu files matching pattern \"token\"", c.returned));
        EXPECT_FALSE(out.truncation);
      }
    }
  }
}

TEST(GrepFilesTest, EqualTimesKeepWalkOrder) {
  TempTree tree;
  for (const char* p : {"b/2.txt", "a/1.txt", "c.txt", "a/0.txt"}) {
    tree.write(p, "hit\n");
    tree.setModTime(p, 5);
  }
  // The files were written in another order than the one expected, so creation order cannot pass
  // for walk order. The parentheses around Paths keep the macro from splitting its arguments at
  // the commas.
  EXPECT_EQ(relative(tree, mustGrep(input("hit", tree.root()))), (Paths{"a/0.txt", "a/1.txt", "b/2.txt", "c.txt"}));
}

// Whatever the number of threads, the kept files, the stopping point and the message are those of a
// search on one thread.
TEST(GrepFilesTest, ParallelSearchMatchesSequentialSearch) {
  TempTree tree;
  for (int i = 0; i < 1500; ++i) {
    std::string content;
    for (int line = 0; line < i % 40; ++line) content += strprintf("line %d of file %d\n", line, i);
    if (i % 7 == 0) content += "TODO: needle\r\n";
    if (i % 11 == 0) content = std::string("\0binary needle", 14);
    if (i % 13 == 0) content += std::string(70000, 'z') + " needle";
    const std::string name = strprintf("d%d/e%d/f%d.txt", i % 9, i % 5, i);
    tree.write(name, content);
    // 1500 files share 300 times, five to each, so the order among equals is tested as well.
    tree.setModTime(name, i % 300);  // many equal times
  }
  struct Case {
    std::string pattern;
    std::optional<std::string> include;
    std::optional<int64_t> limit;
  };
  // The default limit and 50 are both passed by these matches, so the stopping point is compared
  // too; 2000 lets the search run to its end.
  const Case cases[] = {{"needle", std::nullopt, std::nullopt},  {"needle", std::nullopt, 2000},
                        {"(?i)TODO|z{5}", std::nullopt, 50},     {"^TODO", "f1*.txt", 2000},
                        {"of file 1[0-9]$", std::nullopt, 2000}, {"never there", std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    // One worker gives the sequential answer that the other counts must reproduce, including the
    // order of the files.
    GrepFilesOutput reference = mustGrep(input(c.pattern, tree.root(), c.include, c.limit), {1});
    for (size_t workers : {size_t{2}, size_t{8}, size_t{16}}) {
      GrepFilesOutput out = mustGrep(input(c.pattern, tree.root(), c.include, c.limit), {workers});
      EXPECT_EQ(out.files, reference.files) << c.pattern << " workers " << workers;
      EXPECT_EQ(out.message, reference.message);
      EXPECT_EQ(out.truncation.has_value(), reference.truncation.has_value());
    }
  }
}

TEST(GrepFilesTest, CancellationFailsTheCall) {
  TempTree tree;
  for (int i = 0; i < 2000; ++i) tree.write(strprintf("d%d/f%d.txt", i % 20, i), "some text\nmore text\n");
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  // Cancelled before the start, the call fails with the bare context error, without the prefix
  // about walking.
  auto before = grepFiles(cancelled, input("text", tree.root()));
  ASSERT_TRUE(before.error);
  EXPECT_EQ(before.error->text(), "context canceled");

  for (size_t workers : {size_t{1}, size_t{8}}) {
    Context ctx = Context::background().withCancel();
    // The cancellation lands at an unknown moment in the rounds below. They use only EXPECT,
    // because leaving the test early would destroy a thread that is still joinable and end the
    // program.
    std::thread canceller([&] { ctx.cancel(); });
    for (int round = 0; round < 20; ++round) {
      auto outcome = grepFiles(ctx, input("absent", tree.root()), {workers});
      // A round may finish before the cancellation arrives; its answer must then be complete and
      // correct.
      if (!outcome.error) {
        EXPECT_EQ(outcome.output->message, "Found 0 files matching pattern \"absent\"");
        continue;
      }
      EXPECT_TRUE(outcome.error->is(Sentinel::Canceled)) << outcome.error->text();
      const std::string text = outcome.error->text();
      EXPECT_TRUE(text == "context canceled" || text == "failed to walk directory: context canceled") << text;
    }
    // After the join the context is surely cancelled, so one more search has to fail. The join
    // also keeps the thread from outliving ctx, which it holds by reference.
    canceller.join();
    EXPECT_TRUE(grepFiles(ctx, input("absent", tree.root()), {workers}).error);
  }
}

TEST(GrepFilesTest, UnreadableFilesAndDirectoriesAreCounted) {
  TempTree tree;
  tree.write("ok.txt", "needle\n");
  const std::string locked = tree.write("locked.txt", "needle\n");
  tree.write("closed/inner.txt", "needle\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  std::filesystem::permissions(tree.path("closed"), std::filesystem::perms::none);
  // mkdtemp creates the root for its owner alone, so without this the user nobody could not even
  // enter it.
  std::filesystem::permissions(tree.root(), std::filesystem::perms::all);
  // When the tests run as root the check runs in a forked child, where a failed EXPECT would be
  // lost to the parent. It therefore returns a different code for each failure and stays clear of
  // 90, which stands for a failed switch of user.
  fixture::expectUnprivileged([&]() -> int {
    for (size_t workers : {size_t{1}, size_t{4}}) {
      auto outcome = grepFiles(Context::background(), input("needle", tree.root()), {workers});
      if (outcome.error) return 10;
      const GrepFilesOutput& out = *outcome.output;
      if (out.files != Paths{tree.path("ok.txt")}) return 11;
      if (out.message != "Found 1 files matching pattern \"needle\" (some paths inaccessible)") return 12;
      // Skipped paths mark the reply as truncated, but without a total, since the matches inside
      // them are unknown.
      if (!out.truncation || !out.truncation->truncated || out.truncation->totalCount) return 13;
    }
    // An unreadable file met during a walk is only noted, but one named directly fails the call.
    auto single = grepFiles(Context::background(), input("needle", locked));
    if (!single.error) return 14;
    const std::string want = "IO error: permission denied: " + locked + ": failed to open file \"" + locked +
                             "\": open " + locked + ": permission denied";
    if (single.error->text() != want) {
      // In the child this text is captured from standard error and shown with the parent's
      // failure.
      fprintf(stderr, "%s\n", single.error->text().c_str());
      return 15;
    }
    return 0;
  });
}

TEST(GrepFilesTest, SymlinkToDirectoryIsCountedAsInaccessible) {
  TempTree tree;
  const std::string dir = tree.mkdir("dir");
  // a symbolic link to a directory is a file to the search, and reading it fails
  const std::string link = tree.symlink(dir, "link");
  auto outcome = grepFiles(Context::background(), input("x", tree.root()));
  ASSERT_FALSE(outcome.error);
  // The directory behind the link is empty, so the note can come only from the link itself, and
  // the call still succeeds.
  EXPECT_EQ(outcome.output->message, "Found 0 files matching pattern \"x\" (some paths inaccessible)");
  (void)link;
}

}  // namespace
}  // namespace quenra::files

namespace quenra::files {
namespace {

TEST(GrepFilesTest, NamedPipeDoesNotBlockTheSearch) {
  fixture::TempTree tree;
  tree.write("a.txt", "needle\n");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a search
  // that opened it that way would hang instead of failing.
  ASSERT_EQ(::mkfifo(tree.path("pipe").c_str(), 0644), 0);
  auto outcome = grepFiles(Context::background(), input("needle", tree.root()));
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.output->files, (Paths{tree.path("a.txt")}));
  auto single = grepFiles(Context::background(), input("needle", tree.path("pipe")));
  ASSERT_FALSE(single.error);
  EXPECT_EQ(single.output->fileCount, 0);
}

}  // namespace
}  // namespace quenra::files
