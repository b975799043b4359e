/*
 * Runs globFiles on real temporary trees and checks which files come back, in what order, and with
 * what message and truncation record. Results are ordered by modification time, so the tests set
 * times explicitly instead of relying on when files were written. mustGlob serves the cases that
 * have to succeed, and relative shortens the absolute results for comparison. The remaining tests
 * look at the error texts, at cancellation from another thread, and at a directory that cannot be
 * read.
 */
#include "files/glob_files.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/json.h"
#include "fixture.h"

namespace quenra::files {
namespace {

using fixture::TempTree;
using Paths = std::vector<std::string>;

// Keeps the order of the output, so comparing the result also checks the sorting. It drops the
// root and the slash after it from each path.
Paths relative(const TempTree& tree, const GlobFilesOutput& out) {
  Paths paths;
  for (const std::string& p : out.files) paths.push_back(p.substr(tree.root().size() + 1));
  return paths;
}

// The error text is evaluated only when the expectation fails, so the missing error is not
// dereferenced on success. After a failure an empty output is returned, and the caller's own
// comparisons can still run.
GlobFilesOutput mustGlob(const GlobFilesInput& in) {
  auto outcome = globFiles(Context::background(), in);
  EXPECT_FALSE(outcome.error) << outcome.error->text();
  return outcome.output.value_or(GlobFilesOutput{});
}

class GlobFilesTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int age = 0;
    // written oldest first, so newest first is the reverse
    for (const char* p : {"notes.txt", "a/b/deep.txt", "src/app.ts", "src/ui/view.tsx", "src/ui/view.css",
                          "lib/other.ts", ".venv/env.txt", ".git/info.txt", "readme.md"}) {
      tree.write(p);
      // Set after the write, which would otherwise renew the time. The files get 1 to 9 seconds,
      // from notes.txt as the oldest to readme.md as the newest.
      tree.setModTime(p, ++age);
    }
  }
  TempTree tree;
};

TEST_F(GlobFilesTreeTest, PatternsNewestFirst) {
  struct Case {
    std::string pattern;
    std::optional<bool> hidden;
    Paths want;
  };
  // Leaving hidden unset skips .venv; setting it adds .venv/env.txt, which comes first because its
  // time is 7 against 2 and 1. .git/info.txt stays out even then.
  const Case cases[] = {
      {"*.txt", std::nullopt, {"notes.txt"}},
      {"**/*.txt", std::nullopt, {"a/b/deep.txt", "notes.txt"}},
      {"**/*.txt", true, {".venv/env.txt", "a/b/deep.txt", "notes.txt"}},
      {"src/**/*.{ts,tsx}", std::nullopt, {"src/ui/view.tsx", "src/app.ts"}},
      {"**/*.go", std::nullopt, {}},
  };
  for (const Case& c : cases) {
    GlobFilesOutput out = mustGlob({c.pattern, tree.root(), std::nullopt, c.hidden});
    EXPECT_EQ(relative(tree, out), c.want) << c.pattern;
    EXPECT_EQ(out.fileCount, static_cast<int64_t>(c.want.size()));
    EXPECT_EQ(out.message, strprintf("Found %zu files matching %s in %s", c.want.size(), quote(c.pattern).c_str(),
                                     tree.root().c_str()));
    EXPECT_FALSE(out.truncation);
    EXPECT_TRUE(record::toJson(out)["files"].is_array());
  }
}

TEST(GlobFilesTest, LimitKeepsTheNewestAndCountsAll) {
  TempTree tree;
  for (int i = 0; i < 150; ++i) {
    std::string name = strprintf("f%03d.txt", i);
    tree.write(name);
    // Files 75 apart share a time: f074 and f149 both get 74 and lead the list. Each time fills
    // two places, so the hundredth entry is the second file of time 25, f100.
    tree.setModTime(name, i % 75);  // pairs of equal times: ties keep walk (name) order
  }
  GlobFilesOutput out = mustGlob({"*.txt", tree.root(), std::nullopt, std::nullopt});
  ASSERT_EQ(out.files.size(), 100u);
  // fileCount is the number returned, while the total before the cut is in truncation and in the
  // message.
  EXPECT_EQ(out.fileCount, 100);
  EXPECT_EQ(relative(tree, out)[0], "f074.txt");
  EXPECT_EQ(relative(tree, out)[1], "f149.txt");
  EXPECT_EQ(relative(tree, out)[99], "f100.txt");
  ASSERT_TRUE(out.truncation);
  EXPECT_EQ(out.truncation->totalCount, 150);
  EXPECT_EQ(out.message, "Found 150 files matching \"*.txt\" in " + tree.root() + " (returning 100, truncated)");

  struct Case {
    std::optional<int64_t> limit;
    size_t returned;
  };
  // Zero and negative limits fall back to 100. A limit of 20000 exceeds the 150 files present, so
  // all of them are returned.
  for (const Case& c : {Case{0, 100}, Case{-3, 100}, Case{7, 7}, Case{20000, 150}}) {
    EXPECT_EQ(mustGlob({"*.txt", tree.root(), c.limit, std::nullopt}).files.size(), c.returned);
  }
}

TEST(GlobFilesTest, FailuresBeforeTheWalk) {
  TempTree tree;
  const std::string file = tree.write("f.txt");
  struct Case {
    GlobFilesInput in;
    std::string text;
  };
  const Case cases[] = {
      {{"  ", tree.root(), std::nullopt, std::nullopt}, "Validation error: the 'pattern' parameter is required"},
      {{"[abc", tree.root(), std::nullopt, std::nullopt},
       "Validation error: invalid glob pattern \"[abc\": syntax error in pattern"},
      // the pattern is checked before the path
      {{"{a,b", "relative", std::nullopt, std::nullopt},
       "Validation error: invalid glob pattern \"{a,b\": syntax error in pattern"},
      {{"*", "", std::nullopt, std::nullopt}, "Validation error: the 'path' parameter is required"},
      {{"*", "relative", std::nullopt, std::nullopt}, "Validation error: path must be absolute: relative"},
      {{"*", tree.path("nope"), std::nullopt, std::nullopt}, "Not found: path not found: " + tree.path("nope")},
      {{"*", file, std::nullopt, std::nullopt}, "Validation error: path is not a directory: " + file},
  };
  for (const Case& c : cases) {
    auto outcome = globFiles(Context::background(), c.in);
    ASSERT_TRUE(outcome.error) << c.text;
    EXPECT_EQ(outcome.error->text(), c.text);
  }
}

TEST(GlobFilesTest, CancelledWalkIsWrapped) {
  TempTree tree;
  // 100 files in each of 30 directories make the walk long enough for a cancellation to land in
  // the middle of it.
  for (int i = 0; i < 3000; ++i) tree.write(strprintf("d%d/f%d.txt", i % 30, i));
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] { ctx.cancel(); });
  bool sawWrapped = false;
  // The timing cannot be forced: a round may finish, be refused at the start, or be stopped during
  // the walk. sawWrapped only ends the loop early once the last form has been seen.
  for (int round = 0; round < 50 && !sawWrapped; ++round) {
    auto outcome = globFiles(ctx, {"**/*.txt", tree.root(), std::nullopt, std::nullopt});
    if (!outcome.error) continue;
    const std::string text = outcome.error->text();
    // cancelled before the call began, or during the walk
    EXPECT_TRUE(text == "context canceled" || text == "failed to walk directory: context canceled") << text;
    // Holds for both texts, so a caller can recognise a cancellation without parsing the message.
    EXPECT_TRUE(outcome.error->is(Sentinel::Canceled));
    sawWrapped = text != "context canceled";
  }
  // The thread uses ctx by reference and must end before ctx does. The loop uses EXPECT because an
  // ASSERT would return past this join, and destroying a joinable thread terminates the program.
  canceller.join();
}

TEST(GlobFilesTest, InaccessibleDirectoryMarksTruncation) {
  TempTree tree;
  tree.write("ok.txt");
  tree.write("locked/secret.txt");
  std::filesystem::permissions(tree.path("locked"), std::filesystem::perms::none);
  // mkdtemp creates the root for its owner alone, so without this the user "nobody" could not even
  // enter it.
  std::filesystem::permissions(tree.root(), std::filesystem::perms::all);
  // Reports through return codes because it may run in a forked child, whose test failures would
  // not reach the parent. The codes must differ from 90, which runAsNobody uses for a failed user
  // switch.
  auto check = [&]() -> int {
    auto outcome = globFiles(Context::background(), {"**/*.txt", tree.root(), std::nullopt, std::nullopt});
    if (outcome.error) return 10;
    const GlobFilesOutput& out = *outcome.output;
    if (out.message != "Found 1 files matching \"**/*.txt\" in " + tree.root() + " (1 paths inaccessible)") return 11;
    // An unreadable directory sets the truncated flag but leaves totalCount empty, unlike a cut by
    // the limit.
    if (!out.truncation || !out.truncation->truncated || out.truncation->totalCount) return 12;
    return 0;
  };
  fixture::expectUnprivileged(check);
}

}  // namespace
}  // namespace quenra::files
