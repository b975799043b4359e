#include "files/glob.h"

#include <gtest/gtest.h>

#include "files/paths.h"

namespace quenra::files {
namespace {

struct GlobCase {
  const char* pattern;
  const char* path;
  bool want;
};

TEST(GlobTest, MatchesTable) {
  const GlobCase cases[] = {
      // literals and the whole-string rule
      {"notes.txt", "notes.txt", true},
      {"notes.txt", "a/notes.txt", false},
      {"notes", "notes.txt", false},
      {"Notes.txt", "notes.txt", false},  // case-sensitive
      // "*" and "?" stay within one segment
      {"*.txt", "notes.txt", true},
      {"*.txt", "a/notes.txt", false},
      {"*", "", true},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "aXXbYY", false},
      {"a*", "a/b", false},
      {"?.go", "x.go", true},
      {"?.go", "xy.go", false},
      {"?.go", "/.go", false},
      {"?", "\xC3\xA9", true},  // one character, two bytes
      {"a?c", "a/c", false},
      // "**" as a whole segment
      {"**/*.txt", "notes.txt", true},
      {"**/*.txt", "a/b/notes.txt", true},
      {"**/*.txt", "a/b/notes.md", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false},
      {"a/**", "a", true},
      {"a/**", "a/b/c", true},
      {"a/**", "b/c", false},
      {"**", "any/thing/at/all", true},
      {"src/**/test_*.cpp", "src/x/y/test_a.cpp", true},
      {"a**b", "aXb", true},  // not a whole segment: like "*"
      {"a**b", "a/b", false},
      // classes
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[a-z]1", "q1", true},
      {"[a-z]1", "Q1", false},
      {"[!a-z]1", "Q1", true},
      {"[^a-z]1", "q1", false},
      {"[]x]", "]", true},
      {"[a-]", "-", true},
      {"[\xC3\xA9]", "\xC3\xA9", true},
      {"[!/]", "/", false},
      // alternatives
      {"*.{go,rs}", "main.go", true},
      {"*.{go,rs}", "lib.rs", true},
      {"*.{go,rs}", "lib.py", false},
      {"{src,lib}/**/*.ts", "lib/a/b.ts", true},
      {"{a,b{c,d}}", "bd", true},
      {"{a,b{c,d}}", "b", false},
      {"{a/b,c}", "a/b", true},
      {"x{,y}", "x", true},
      // backslashes are separators on both sides
      {"a\\*.txt", "a/b.txt", true},
      {"a/*.txt", "a\\b.txt", true},
      {"**/*.txt", "a\\b\\c.txt", true},
  };
  for (const auto& c : cases) {
    auto got = globMatch(c.pattern, c.path);
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(GlobTest, MalformedPatternsFailTheDummyTest) {
  for (const char* bad : {"[abc", "*.{go,rs", "{a,[b}", "[]", "a/[!", "{{a}"}) {
    auto got = globMatch(bad, "dummy");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(), "syntax error in pattern");
  }
  for (const char* good : {"", "*", "a}", "a,b", "]", "**/x", "{a,b}", "[a-c]"}) {
    EXPECT_TRUE(globMatch(good, "dummy").has_value()) << good;
  }
}

TEST(GlobTest, HugeBraceProductsAreRejectedInsteadOfExhaustingMemory) {
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "{a,b}";
  EXPECT_FALSE(globMatch(pattern, "dummy").has_value());
}

TEST(ImageTypeTest, ByExtensionOfTheFinalElement) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/x/photo.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JPEG", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.bmp", "image/bmp"},
      {"a.ico", "image/x-icon"},
      {"a.svg", "image/svg+xml"},
      {"a.tif", "image/tiff"},
      {"a.tiff", "image/tiff"},
      {"archive.tar.gz", ""},
      {"README", ""},
      {"/x/dir.png/file", ""},
      {"C:\\x\\dir.png\\file", ""},
      {"C:\\x\\y.png", "image/png"},
      {".png", "image/png"},
      {"a.png.txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(imageMIMEType(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace quenra::files
