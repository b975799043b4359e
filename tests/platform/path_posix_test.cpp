/*
 * Checks the path functions under POSIX rules, mostly with tables of inputs and expected strings.
 * cleanPath, joinPath and dirName work on the text alone, so the paths in the tables need not
 * exist. expandTilde and homeDir read HOME, which ScopedEnv sets or removes for the length of a
 * test.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quenra::platform {
namespace {

// Sets an environment variable for the life of one test and restores it afterwards.
class ScopedEnv {
 public:
  // A null value removes the variable. The old value is copied because the pointer from getenv may
  // become invalid once the variable is set again.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An optional keeps "was not set" apart from "was set but empty", so the earlier state comes
    // back exactly.
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PathTest, CleanPathFollowsLexicalRules) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A ".." removes the element before it: in "a/../.." the first one cancels a, the second has
  // nothing left and stays. Behind a root it is dropped instead, so "/.." is "/".
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"./a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"/a/b/../../..", "/"},
      {"a/b/../c/./d/", "a/c/d"},
      {"..a/b", "..a/b"},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input " << c.in;
}

TEST(PathTest, JoinPathCleansAndSkipsEmptyPieces) {
  EXPECT_EQ(joinPath("/home/u", "docs"), "/home/u/docs");
  // A slash at the start of the second piece does not make it replace the first.
  EXPECT_EQ(joinPath("/home/u/", "/docs/"), "/home/u/docs");
  EXPECT_EQ(joinPath("/home/u", "../x"), "/home/x");
  EXPECT_EQ(joinPath("", "a/b"), "a/b");
  EXPECT_EQ(joinPath("a", ""), "a");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(pathSeparator(), '/');
}

TEST(PathTest, ExpandTildeOnlyExpandsTildeAndTildeSlash) {
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(homeDir(), "/home/tester");
  struct Case {
    const char* in;
    const char* want;
  };
  // Just "~" alone or before a slash is expanded. A backslash is an ordinary character here, so
  // "~\x" stays as it is.
  const Case cases[] = {
      {"~", "/home/tester"},
      {"~/", "/home/tester"},
      {"~/docs", "/home/tester/docs"},
      {"~/docs/../notes.txt", "/home/tester/notes.txt"},
      {"~//a//b", "/home/tester/a/b"},
      {"~docs", "~docs"},
      {"~user/x", "~user/x"},
      {"~\\x", "~\\x"},
      {"/abs/~/x", "/abs/~/x"},
      {"rel/path", "rel/path"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.in), c.want) << "input " << c.in;
}

TEST(PathTest, ExpandTildeLeavesPathsAloneWithoutHome) {
  // An empty HOME counts as no home. The cast gives the list one element type, since a bare
  // nullptr has another.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedEnv home("HOME", value);
    EXPECT_EQ(homeDir(), "");
    EXPECT_EQ(expandTilde("~"), "~");
    EXPECT_EQ(expandTilde("~/docs"), "~/docs");
  }
}

}  // namespace
}  // namespace quenra::platform

namespace quenra::platform {
namespace {

TEST(PathTest, DirNameDropsTheLastElement) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A trailing slash means that the last element is empty, so "/a/b/" gives "/a/b" and not "/a".
  const Case cases[] = {
      {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"/a", "/"}, {"/", "/"}, {"a", "."}, {"a/b", "a"}, {"", "."}, {"//a//b", "/a"},
  };
  for (const auto& c : cases) EXPECT_EQ(dirName(c.in), c.want) << "input " << c.in;
}

}  // namespace
}  // namespace quenra::platform
