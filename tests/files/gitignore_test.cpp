/*
 * Checks ignore rules at three levels: a single parsed line against a single path, whole walks
 * over temporary trees, and an index against plain sequential matching. parseGitignoreLine fills a
 * GitignoreRule, which ruleMatches then applies to a path without regard to what else the file
 * says. The tree tests write their .gitignore files to disk first, because walkFiles and
 * GitignoreMatcher read them from there. They compare paths relative to the walk root, with the
 * last matching rule deciding. The random test at the end builds its rule groups in memory and
 * touches no files.
 */
#include "files/gitignore.h"

#include <gtest/gtest.h>

#include <string>

#include "files/walk.h"
#include "fixture.h"

namespace quenra::files {
namespace {

using fixture::TempTree;

// isDir describes the path itself, not its parents, so "build/" matches "build/keep/k.txt" with
// isDir false because the ancestor "build" is necessarily a directory. The path includes baseDir:
// a rule with base "sub" is tested against "sub/a.tmp", not "a.tmp".
struct RuleCase {
  const char* line;
  const char* baseDir;
  const char* path;
  bool isDir;
  bool want;
};

TEST(GitignoreRuleTest, OneRuleAgainstOnePath) {
  const RuleCase cases[] = {
      // plain names match the last element anywhere below the base
      {"*.log", "", "a.log", false, true},
      {"*.log", "", "x/y/a.log", false, true},
      {"*.log", "", "a.txt", false, false},
      // directory-only: an ancestor directory or the directory itself
      {"build/", "", "build", true, true},
      {"build/", "", "build", false, false},
      {"build/", "", "build/keep/k.txt", false, true},
      {"build/", "", "src/build", true, true},
      {"node_modules/", "", "a/node_modules/p/index.js", false, true},
      // rooted: only at the top of the base
      {"/out", "", "out", true, true},
      {"/out", "", "src/out", true, false},
      // a slash inside makes it a whole-path pattern
      {"docs/*.md", "", "docs/a.md", false, true},
      {"docs/*.md", "", "docs/sub/a.md", false, false},
      {"docs/*.md", "", "x/docs/a.md", false, false},
      {"/a/b/", "", "a/b", true, true},
      {"/a/b/", "", "a/b", false, false},
      {"/a/b/", "", "a/b/c", false, true},
      {"**/tmp", "", "x/y/tmp", false, true},
      // base directories confine a rule to their subtree
      {"*.tmp", "sub", "sub/a.tmp", false, true},
      {"*.tmp", "sub", "a.tmp", false, false},
      {"*.tmp", "sub", "subway/a.tmp", false, false},
      {"sub", "sub", "sub", true, false},  // the directory itself is not below its own base
      {"/gen", "sub", "sub/gen", true, true},
      {"/gen", "sub", "sub/x/gen", true, false},
      // white space is trimmed; a backslash is a separator
      {"   *.bak   ", "", "a.bak", false, true},
      {"docs\\*.md", "", "docs/a.md", false, true},
      {"./a/../b.txt", "", "b.txt", false, true},
  };
  for (const auto& c : cases) {
    // A new rule for each row keeps flags of one line from leaking into the next.
    GitignoreRule rule;
    ASSERT_TRUE(parseGitignoreLine(c.line, c.baseDir, rule)) << c.line;
    EXPECT_EQ(ruleMatches(rule, c.path, c.isDir), c.want)
        << "line '" << c.line << "' base '" << c.baseDir << "' path '" << c.path << "' dir " << c.isDir;
  }
}

TEST(GitignoreRuleTest, ParsingFlags) {
  GitignoreRule rule;
  // The "!", the leading slash and the trailing slash each move into a flag, which leaves "build"
  // as the pattern. hasSlash stays false because it concerns a slash inside the pattern, as in
  // "a/b/c" below.
  ASSERT_TRUE(parseGitignoreLine("!/build/", "", rule));
  EXPECT_TRUE(rule.negated);
  EXPECT_TRUE(rule.rooted);
  EXPECT_TRUE(rule.dirOnly);
  EXPECT_FALSE(rule.hasSlash);
  EXPECT_EQ(rule.pattern, "build");
  ASSERT_TRUE(parseGitignoreLine("a/b/c", "x", rule));
  EXPECT_TRUE(rule.hasSlash);
  EXPECT_EQ(rule.baseDir, "x");
  // These lines give no rule: blanks, comments, lines with nothing left once "!", "./" and slashes
  // are taken off, and a class that never closes. The return value is how a caller learns that
  // there is nothing to add.
  for (const char* skipped : {"", "   ", "# comment", "#*.log", "!", "/", "!/", "./", "[unclosed"}) {
    EXPECT_FALSE(parseGitignoreLine(skipped, "", rule)) << "'" << skipped << "'";
  }
}

TEST(GitignoreRuleTest, CleanPath) {
  EXPECT_EQ(cleanGitignorePath("."), "");
  EXPECT_EQ(cleanGitignorePath(""), "");
  EXPECT_EQ(cleanGitignorePath("./a//b/"), "a/b");
  EXPECT_EQ(cleanGitignorePath("a\\b"), "a/b");
}

// Returns paths in the order of the walk, unsorted, so comparing whole lists also checks that
// order. The root must come without a trailing slash: for "/t/repo" the cut is at 8, and
// "/t/repo/src/main.c" becomes "src/main.c".
std::vector<std::string> walkRelative(const std::string& root, WalkOptions options = {}) {
  auto entries = walkFiles(root, options);
  EXPECT_TRUE(entries.has_value());
  std::vector<std::string> out;
  for (const auto& e : *entries) out.push_back(e.path.substr(root.size() + 1));
  return out;
}

using Paths = std::vector<std::string>;

// A repository with nested .gitignore files and a git root marker.
class GitignoreTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.mkdir("repo/.git");
    tree.write("repo/.git/config");
    // The order of these lines matters: "!important.log" takes effect because it follows "*.log".
    // "!build/keep/" does not bring back build/keep/k.txt, since the parent directory build is
    // itself ignored.
    tree.write("repo/.gitignore", "*.log\n!important.log\n/out\nbuild/\n!build/keep/\ndocs/*.md\n");
    tree.write("repo/a.log");
    tree.write("repo/important.log");
    tree.write("repo/out/x.txt");
    tree.write("repo/src/out/y.txt");
    tree.write("repo/build/keep/k.txt");
    tree.write("repo/docs/a.md");
    tree.write("repo/docs/sub/a.md");
    tree.write("repo/src/.gitignore", "gen/\n");
    tree.write("repo/src/gen/g.txt");
    tree.write("repo/src/main.c");
    tree.write("repo/other/gen/g.txt");  // the src rule must not reach here
  }
  TempTree tree;
};

TEST_F(GitignoreTreeTest, RulesOfTheRootAndOfSubdirectories) {
  EXPECT_EQ(walkRelative(tree.path("repo")),
            (Paths{"docs/sub/a.md", "important.log", "other/gen/g.txt", "src/main.c", "src/out/y.txt"}));
}

TEST_F(GitignoreTreeTest, WalkingASubdirectoryAppliesTheAncestorsRules) {
  // Both new files are covered by rules in repo/.gitignore, one level above the walk root, so they
  // vanish only if the ancestors' files are read.
  tree.write("repo/src/debug.log");
  tree.write("repo/src/build/b.txt");
  EXPECT_EQ(walkRelative(tree.path("repo/src")), (Paths{"main.c", "out/y.txt"}));
  // match takes paths relative to the walk root, while the rules of the repository are relative to
  // stopDir. The prefix bridges the two: "out" is judged as "src/out", which "/out" does not
  // match.
  GitignoreMatcher matcher(tree.path("repo/src"));
  EXPECT_EQ(matcher.stopDir(), tree.path("repo"));
  EXPECT_EQ(matcher.walkRootPrefix(), "src");
  EXPECT_TRUE(matcher.match("debug.log", false));
  EXPECT_TRUE(matcher.match("gen", true));
  EXPECT_FALSE(matcher.match("out", true));  // "/out" is rooted at the repository, not at src
  EXPECT_FALSE(matcher.match("", true));
}

TEST_F(GitignoreTreeTest, NegationOrderDecides) {
  // Overwrites the fixture's file with two of its rules in reverse order. important.log matches
  // both lines, and the later "*.log" wins.
  tree.write("repo/.gitignore", "!important.log\n*.log\n");
  auto paths = walkRelative(tree.path("repo"));
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "important.log"), 0);
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "a.log"), 0);
}

TEST_F(GitignoreTreeTest, WalkRootInsideAnIgnoredDirectory) {
  tree.write("repo/.gitignore", "node_modules/\n");
  tree.write("repo/node_modules/pkg/index.js");
  tree.write("repo/node_modules/pkg/lib/x.js");
  // The rule names a directory above the walk root, yet each file below is still ignored, because
  // the matcher sees them as node_modules/pkg/... from the git root.
  EXPECT_EQ(walkRelative(tree.path("repo/node_modules/pkg")), Paths{});
}

TEST_F(GitignoreTreeTest, AGitFileAlsoMarksTheRoot) {
  // Worktrees and submodules have a ".git" file instead of a directory.
  tree.write("repo/sub/.git", "gitdir: elsewhere\n");
  tree.write("repo/sub/a.log");
  GitignoreMatcher matcher(tree.path("repo/sub"));
  EXPECT_EQ(matcher.stopDir(), tree.path("repo/sub"));
  EXPECT_EQ(walkRelative(tree.path("repo/sub")), Paths{"a.log"});  // repo's "*.log" is above the git root
}

TEST(GitignoreTest, WithoutAGitRootFilesUpToTheVolumeRootApply) {
  TempTree tree;
  tree.write("outer/.gitignore", "*.secret\n");
  tree.write("outer/inner/x.secret");
  tree.write("outer/inner/x.txt");
  GitignoreMatcher matcher(tree.path("outer/inner"));
  if (matcher.stopDir() != "/") GTEST_SKIP() << "a .git entry above the temp directory: " << matcher.stopDir();
  EXPECT_EQ(walkRelative(tree.path("outer/inner")), Paths{"x.txt"});
}

TEST(GitignoreTest, AnOverlongLineEndsTheFileButKeepsEarlierRules) {
  TempTree tree;
  // The .git directory makes this tree its own stop directory, so a .gitignore above the temporary
  // directory cannot change the result.
  tree.mkdir(".git");
  // The 70000-byte line ends the reading: the rule before it still removes a.txt, while b.txt
  // stays although a later line names it.
  tree.write(".gitignore", "a.txt\n" + std::string(70000, 'x') + "\nb.txt\n");
  tree.write("a.txt");
  tree.write("b.txt");
  EXPECT_EQ(walkRelative(tree.root()), Paths{"b.txt"});
}

TEST(GitignoreTest, CrlfLinesAndSubdirectoryRulesStayInTheirSubtree) {
  TempTree tree;
  tree.mkdir(".git");
  // If the carriage return stayed in the pattern, "*.txt" would no longer match one/a.txt and the
  // file would show up in the walk.
  tree.write("one/.gitignore", "*.txt\r\n");
  tree.write("one/a.txt");
  tree.write("one/a.md");
  tree.write("two/a.txt");
  EXPECT_EQ(walkRelative(tree.root()), (Paths{"one/a.md", "two/a.txt"}));
}

}  // namespace
}  // namespace quenra::files

namespace quenra::files {
namespace {

TEST(GitignoreMatcherTest, LoadSubdirAddsRulesThatStayInTheirDirectory) {
  fixture::TempTree tree;
  tree.mkdir("repo/.git");
  tree.write("repo/.gitignore", "*.tmp\n");
  tree.write("repo/one/.gitignore", "*.txt\n!keep.txt\n/local\n");
  GitignoreMatcher matcher(tree.path("repo"));
  EXPECT_EQ(matcher.walkRootPrefix(), "");
  EXPECT_TRUE(matcher.match("x.tmp", false));
  EXPECT_FALSE(matcher.match("one/a.txt", false));  // not loaded yet
  // The constructor covers the directories from stopDir down to the walk root; directories below
  // it count only after this call. A walk therefore has to load a directory before it judges the
  // entries in it.
  matcher.loadSubdir("one");
  EXPECT_TRUE(matcher.match("one/a.txt", false));
  EXPECT_TRUE(matcher.match("one/deeper/a.txt", false));
  EXPECT_FALSE(matcher.match("one/keep.txt", false));
  EXPECT_TRUE(matcher.match("one/local", true));
  EXPECT_FALSE(matcher.match("one/x/local", true));
  EXPECT_FALSE(matcher.match("two/a.txt", false));
  // A directory is not below its own base, so rules loaded from one/.gitignore cannot ignore "one"
  // itself.
  EXPECT_FALSE(matcher.match("one", true));
  EXPECT_TRUE(matcher.match("./one//a.txt", false));  // paths are cleaned first
  matcher.loadSubdir("missing");                     // no .gitignore there: nothing changes
  // One rule from repo/.gitignore and three from repo/one/.gitignore.
  EXPECT_EQ(matcher.ruleCount(), 4u);
}

}  // namespace
}  // namespace quenra::files

namespace quenra::files {
namespace {

// The rules in file order, one after the other, as the matcher is defined; the index must agree.
bool ruleByRule(const GitignoreGroup& group, std::string_view path, bool isDir) {
  // Goes through all rules without stopping at a match, because a later one may reverse the
  // verdict: for "keep.o", the rule "*.o" sets true and a following "!keep.o" sets false again.
  bool ignored = false;
  for (const GitignoreRule& rule : group.rules) {
    if (ruleMatches(rule, path, isDir)) ignored = !rule.negated;
  }
  return ignored;
}

// Every shape the index sorts rules by (names, extensions, prefixes, suffixes, paths, directory
// rules, globs, negations), against paths built from the same pieces, at random but reproducibly.
TEST(GitignoreIndexTest, AgreesWithRuleByRuleMatching) {
  const std::vector<std::string> lines = {
      "build", "*.o", "*.tar.gz", "*.", "*~", "tmp*", "*", "/out", "docs/*.md", "docs/*", "dir/**", "**/gen",
      "a/b", "/a/b/", "build/", "*.egg-info/", "!keep.o", "!build/keep/", "[abc].c", "x?z", "*.{c,h}", "!*.h",
      "cache*/", "/root*", "sub/dir/", "**/deep/**/x", "\xc3\xa9*", "*\xc3\xa9", "!docs/", ".*", "!.gitignore"};
  const std::vector<std::string> parts = {"build", "a.o", "keep.o", "x.tar.gz", "file.", "f~", "tmpfile", "out",
                                          "docs", "a.md", "dir", "gen", "a", "b", "keep", "p.egg-info", "a.c",
                                          "d.c", "xyz", "h.h", "cache1", "rootx", "sub", "deep", "x", "\xc3\xa9t",
                                          "t\xc3\xa9", ".hidden", ".gitignore", "plain"};
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    // The unsigned arithmetic wraps at 32 bits by definition, so the sequence is the same on each
    // platform. The upper bits are used because the low bits of such a generator repeat after
    // short periods. n must not be zero.
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int round = 0; round < 200; ++round) {
    GitignoreGroup group;
    // Every third round uses a base directory, and the paths below start with it so that the rules
    // can apply.
    group.baseDir = round % 3 == 0 ? "base" : "";
    const uint32_t count = 1 + next(12);
    for (uint32_t i = 0; i < count; ++i) {
      GitignoreRule rule;
      if (parseGitignoreLine(lines[next(static_cast<uint32_t>(lines.size()))], group.baseDir, rule)) {
        group.rules.push_back(std::move(rule));
      }
    }
    // Built once the rule list is complete, so that the index and ruleByRule judge the same rules.
    group.index = GitignoreIndex(group.rules);
    const std::vector<const GitignoreGroup*> groups = {&group};
    for (int p = 0; p < 50; ++p) {
      std::string path = group.baseDir;
      const uint32_t depth = 1 + next(4);
      for (uint32_t d = 0; d < depth; ++d) {
        if (!path.empty()) path += '/';
        path += parts[next(static_cast<uint32_t>(parts.size()))];
      }
      // Directory-only rules such as "build/" give different answers for the same path, so each
      // path is tried both ways.
      for (bool isDir : {false, true}) {
        ASSERT_EQ(matchGitignoreGroups(groups, path, isDir), ruleByRule(group, path, isDir))
            << "round " << round << " path '" << path << "' dir " << isDir;
      }
    }
  }
}

}  // namespace
}  // namespace quenra::files
