/*
 * Checks directory listing from input to message: sorting, depth and entry limits, hidden and
 * ignored entries, and the errors for bad input. The tests build a temporary tree and call
 * listDir, through mustList where success is expected and directly where the error itself matters.
 * Paths are compared relative to the tree's root, because that root differs from run to run.
 */
#include "files/list_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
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

// Cuts the root and the slash after it, so "<root>/a/b" becomes "a/b". This needs entry paths that
// start with the root exactly as the tree spells it.
Paths relative(const TempTree& tree, const ListDirOutput& out) {
  Paths paths;
  for (const DirEntry& e : out.entries) paths.push_back(e.path.substr(tree.root().size() + 1));
  return paths;
}

// "2024-05-01T10:20:30+02:00" or "2024-05-01T10:20:30Z".
bool isLocalRFC3339(const std::string& text) {
  const std::string shape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    // In the shape a 'd' stands for one digit and other characters stand for themselves. The cast
    // matters because isdigit is undefined for negative char values.
    if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
  }
  const std::string zone = text.substr(shape.size());
  if (zone == "Z") return true;
  // The size test comes first, so the indexes 0 to 5 that follow stay inside the string.
  return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && std::isdigit(static_cast<unsigned char>(zone[1])) &&
         std::isdigit(static_cast<unsigned char>(zone[2])) && zone[3] == ':' &&
         std::isdigit(static_cast<unsigned char>(zone[4])) && std::isdigit(static_cast<unsigned char>(zone[5]));
}

ListDirOutput mustList(const ListDirInput& in) {
  auto outcome = listDir(Context::background(), in);
  // The streamed text is evaluated when the expectation fails, which is when error holds a value.
  // After such a failure the caller gets an empty output and its own checks still run.
  EXPECT_FALSE(outcome.error) << outcome.error->text();
  return outcome.output.value_or(ListDirOutput{});
}

TEST(ListDirTest, DepthZeroListsDirectChildrenSortedByPath) {
  TempTree tree;
  tree.write("b.txt", "12345");
  tree.write("a/inner.txt");
  tree.write("B/x.txt");
  tree.write("a-b.md", "x");
  ListDirOutput out = mustList({tree.root(), std::nullopt, 0, std::nullopt});
  // The order is by byte: "B" (0x42) comes before "a" (0x61), and "a" before "a-b.md" because it
  // is a prefix of it. The files inside a and B lie one level too deep for depth 0.
  EXPECT_EQ(relative(tree, out), (Paths{"B", "a", "a-b.md", "b.txt"}));
  EXPECT_EQ(out.count, 4);
  EXPECT_FALSE(out.truncation);
  EXPECT_EQ(out.message, "Found 4 entries in " + tree.root());
  ASSERT_EQ(out.entries.size(), 4u);
  EXPECT_TRUE(out.entries[1].isDir);
  EXPECT_EQ(out.entries[1].name, "a");
  EXPECT_FALSE(out.entries[1].size);
  EXPECT_FALSE(out.entries[3].isDir);
  EXPECT_EQ(out.entries[3].size, 5);
  for (const DirEntry& e : out.entries) EXPECT_TRUE(isLocalRFC3339(e.modified)) << e.modified;

  // The JSON leaves size out for directories.
  Json json = record::toJson(out);
  EXPECT_FALSE(json["entries"][1].contains("size"));
  EXPECT_EQ(json["entries"][3]["size"], 5);
  EXPECT_FALSE(json.contains("truncation"));
}

TEST(ListDirTest, DepthLimits) {
  TempTree tree;
  std::string deep;
  // 23 nested directories and a leaf give 24 levels, more than the deepest listing reaches. With
  // no depth given, 3 entries come back, the same as depth 2 would give.
  for (int i = 0; i < 23; ++i) deep += "d" + std::to_string(i) + "/";
  tree.write(deep + "leaf.txt");
  struct Case {
    std::optional<int64_t> depth;
    int64_t count;
  };
  // depth n lists entries with up to n+1 path components; above 20 counts as 20.
  for (const Case& c : {Case{std::nullopt, 3}, Case{0, 1}, Case{1, 2}, Case{20, 21}, Case{25, 21}}) {
    ListDirOutput out = mustList({tree.root(), std::nullopt, c.depth, std::nullopt});
    EXPECT_EQ(out.count, c.count) << (c.depth ? *c.depth : -1);
  }
}

TEST(ListDirTest, DefaultMaxEntriesCutsAt500) {
  TempTree tree;
  // Zero-padded names make path order equal number order, so the first 500 entries end at
  // f499.txt.
  for (int i = 0; i < 600; ++i) tree.write(strprintf("f%03d.txt", i));
  ListDirOutput out = mustList({tree.root(), std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(out.entries.size(), 500u);
  EXPECT_EQ(out.entries.back().name, "f499.txt");
  EXPECT_EQ(out.count, 600);
  ASSERT_TRUE(out.truncation);
  EXPECT_TRUE(out.truncation->truncated);
  EXPECT_EQ(out.truncation->totalCount, 600);
  EXPECT_EQ(out.message, "Found 600 entries in " + tree.root() + " (truncated at 500)");

  // A limit equal to the number of entries cuts nothing, so truncation must stay unset.
  ListDirOutput exact = mustList({tree.root(), 600, std::nullopt, std::nullopt});
  EXPECT_EQ(exact.entries.size(), 600u);
  EXPECT_FALSE(exact.truncation);
}

TEST(ListDirTest, HiddenGitAndIgnoredEntries) {
  TempTree tree;
  tree.write(".venv/lib.py");
  tree.write(".git/HEAD");
  tree.write(".gitignore", "build/\n*.log\n");
  tree.write("build/out.o");
  tree.write("app.log");
  tree.write("main.go");
  // A file under .git makes the tree look like a repository, and .gitignore drops build/ and
  // app.log. The dot entries are left out as hidden, which leaves main.go.
  EXPECT_EQ(relative(tree, mustList({tree.root(), std::nullopt, std::nullopt, std::nullopt})), (Paths{"main.go"}));
  // Asking for hidden entries brings back .gitignore and .venv, but .git stays out and the ignore
  // rules still apply.
  EXPECT_EQ(relative(tree, mustList({tree.root(), std::nullopt, std::nullopt, true})),
            (Paths{".gitignore", ".venv", ".venv/lib.py", "main.go"}));
}

TEST(ListDirTest, FailuresBeforeTheWalk) {
  TempTree tree;
  const std::string file = tree.write("file.txt");
  // The case that uses this context has valid input, so cancellation is the one reason left for it
  // to fail.
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  struct Case {
    ListDirInput in;
    Context ctx;
    std::string text;
  };
  const Case cases[] = {
      {{"", std::nullopt, std::nullopt, std::nullopt},
       Context::background(),
       "Validation error: the 'path' parameter is required"},
      {{"relative/dir", std::nullopt, std::nullopt, std::nullopt},
       Context::background(),
       "Validation error: path must be absolute: relative/dir"},
      {{tree.path("missing"), std::nullopt, std::nullopt, std::nullopt},
       Context::background(),
       "Not found: path not found: " + tree.path("missing")},
      {{file, std::nullopt, std::nullopt, std::nullopt},
       Context::background(),
       "Validation error: path is not a directory: " + file},
      {{tree.root(), 0, std::nullopt, std::nullopt},
       Context::background(),
       "Validation error: max_entries must be at least 1"},
      {{tree.root(), std::nullopt, -1, std::nullopt},
       Context::background(),
       "Validation error: depth must be 0 or greater"},
      {{tree.root(), std::nullopt, std::nullopt, std::nullopt}, cancelled, "context canceled"},
      // the path checks come before the argument checks
      {{tree.path("missing"), 0, -1, std::nullopt},
       Context::background(),
       "Not found: path not found: " + tree.path("missing")},
  };
  for (const Case& c : cases) {
    auto outcome = listDir(c.ctx, c.in);
    // An ASSERT ends the test here, which keeps the next line from dereferencing an empty error.
    ASSERT_TRUE(outcome.error) << c.text;
    EXPECT_EQ(outcome.error->text(), c.text);
    EXPECT_FALSE(outcome.output);
  }
}

TEST(ListDirTest, FileAccessFailureCarriesCause) {
  TempTree tree;
  // A regular file used as a directory makes stat fail with ENOTDIR rather than ENOENT, so the
  // result is an IO error and not "Not found".
  const std::string path = tree.write("file.txt") + "/below";
  auto outcome = listDir(Context::background(), {path, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(outcome.error);
  EXPECT_TRUE(outcome.error->hasKind(ErrorKind::IO));
  EXPECT_TRUE(outcome.error->text().starts_with("IO error: cannot access path: " + path + ": stat "))
      << outcome.error->text();
}

TEST(ListDirTest, InaccessibleDirectoryIsCountedNotFatal) {
  TempTree tree;
  tree.write("ok.txt");
  tree.write("locked/secret.txt");
  std::filesystem::permissions(tree.path("locked"), std::filesystem::perms::none);
  // Opening up the root leaves locked as the one directory that cannot be read, even for a user
  // who does not own the tree.
  std::filesystem::permissions(tree.root(), std::filesystem::perms::all);
  // Reports by number, with 0 for success, so that the code tells which condition failed.
  auto check = [&]() -> int {
    auto outcome = listDir(Context::background(), {tree.root(), std::nullopt, std::nullopt, std::nullopt});
    if (outcome.error) return 10;
    const ListDirOutput& out = *outcome.output;
    if (out.message != "Found 2 entries in " + tree.root() + " (1 paths inaccessible)") return 11;
    // The two entries found are ok.txt and locked itself. The unread directory marks the result as
    // truncated but, unlike a cut by max entries, gives no total, since what it holds is unknown.
    if (!out.truncation || !out.truncation->truncated || out.truncation->totalCount) return 12;
    return 0;
  };
  // Root ignores permission bits, so the listing has to run without that privilege for locked to
  // be inaccessible.
  fixture::expectUnprivileged(check);
}

}  // namespace
}  // namespace quenra::files
