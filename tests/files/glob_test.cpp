/*
 * Checks glob matching on plain strings, without touching the file system, and the lookup of image
 * types by extension. globMatch takes a pattern and a path and yields either a verdict or an
 * error, whereas Glob::compile reports errors once and gives an object that can match many paths.
 * Tables cover the meaning of patterns and the malformed ones. Further tests hold the limits of
 * brace expansion, the cost of many "**" on deep paths, and the early end of a match through its
 * Context.
 */
#include "files/glob.h"

#include <gtest/gtest.h>

#include "files/paths.h"

namespace quenra::files {
namespace {

// want is the verdict for a well-formed pattern; malformed ones have their own test, since they
// yield an error and no verdict.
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
      // several "**": runs of them are one, and each matches zero or more directories
      {"**/**/x", "x", true},
      {"**/**/x", "a/b/x", true},
      {"a/**/**/b", "a/b", true},
      {"a/**/b/**/c", "a/b/c", true},
      {"a/**/b/**/c", "a/x/b/y/z/c", true},
      {"a/**/b/**/c", "a/c/b", false},
      {"a/**/b/**/c", "a/b/c/d", false},
      {"**/a/**", "a", true},
      {"**/a/**", "x/a/y/z", true},
      {"**/a/**", "x/b", false},
      {"**/x/**/y", "x/y/x/q", false},
      {"**/*.c/**/*.h", "s/a.c/i/b.h", true},
      {"a/**/**", "a", true},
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
    // A pattern error is distinct from "no match", and the verdict below may be read only when
    // there is a value.
    ASSERT_TRUE(got.has_value()) << c.pattern;
    EXPECT_EQ(*got, c.want) << "pattern " << c.pattern << " path " << c.path;
  }
}

TEST(GlobTest, MalformedPatternsFailTheDummyTest) {
  // The error must appear even where the path already fails earlier: "a/[!" differs from "dummy"
  // at the first character, yet the open class is still reported. The whole pattern is therefore
  // checked whatever the path.
  for (const char* bad : {"[abc", "*.{go,rs", "{a,[b}", "[]", "a/[!", "{{a}"}) {
    auto got = globMatch(bad, "dummy");
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().text(), "syntax error in pattern");
  }
  // A "}", "," or "]" with no opening counterpart is an ordinary character. Only acceptance is
  // checked here, not whether "dummy" matches.
  for (const char* good : {"", "*", "a}", "a,b", "]", "**/x", "{a,b}", "[a-c]"}) {
    EXPECT_TRUE(globMatch(good, "dummy").has_value()) << good;
  }
}

// Over a limit of the expansion the error says which limit, not that the pattern is malformed.
TEST(GlobTest, BraceExpansionLimitsAreNamed) {
  std::string product, wide, nested, wideOptions;
  for (int i = 0; i < 13; ++i) product += "{a,b}";  // 8192 variants
  for (int i = 0; i < 12; ++i) wide += "{a,b}";      // 4096 variants of 300 bytes
  // Twelve groups give exactly 4096 variants, which the count still allows, so the byte limit is
  // the one to trip: 4096 times 312 bytes is 1277952, above 1048576.
  wide += std::string(300, 'x');
  // Each level adds one alternative, 71 in all, so the depth of 70 is what exceeds a limit here.
  for (int i = 0; i < 70; ++i) nested += "{a,";
  nested += std::string(70, '}');
  // A single group with 5000 options shows that the count also applies without any multiplication
  // of groups.
  for (int i = 0; i < 5000; ++i) wideOptions += i == 0 ? "{x" : ",x";
  wideOptions += "}";
  const std::pair<std::string, std::string> cases[] = {
      {product, "brace expansion exceeds the limit of 4096 alternatives"},
      {wideOptions, "brace expansion exceeds the limit of 4096 alternatives"},
      {wide, "brace expansion exceeds the limit of 1048576 bytes"},
      {nested, "brace groups nested deeper than the limit of 64"},
  };
  for (const auto& [pattern, text] : cases) {
    auto got = globMatch(pattern, "dummy");
    ASSERT_FALSE(got.has_value()) << pattern;
    EXPECT_EQ(got.error().text(), text);
  }
  // The limit is inclusive: 2 to the power of 12 is 4096 and still compiles. The path below takes
  // "b" from the first eleven groups and "a" from the last.
  std::string atLimit;
  for (int i = 0; i < 12; ++i) atLimit += "{a,b}";
  auto glob = Glob::compile(atLimit);
  ASSERT_TRUE(glob.has_value());
  EXPECT_TRUE(glob->matches("bbbbbbbbbbba"));
}

// Each "**" may take any number of directories; tried one combination after another, nine of them
// on a deep path never finish. The match must come back (no match here) at once.
TEST(GlobTest, ManyDoubleStarsOnDeepPathsStayCheap) {
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "d/";
  deep += "file";
  // The first pattern is a plain run of "**", which can be folded into one. Here a "d" stands
  // between them, so they cannot be folded, and each "d" could fall on any of 300 directories.
  std::string spread = "**";
  for (int i = 0; i < 9; ++i) spread += "/d/**";
  spread += "/zzz";
  for (const std::string& pattern : {std::string("**/**/**/**/**/**/**/**/**/**/zzz"), spread}) {
    auto glob = Glob::compile(pattern);
    ASSERT_TRUE(glob.has_value()) << pattern;
    EXPECT_FALSE(glob->matches(deep)) << pattern;
    // Replaces the four letters of "file" by "zzz", so the same patterns must now match. This
    // shows that the quick refusal above does not come from giving up on deep paths.
    EXPECT_TRUE(glob->matches(deep.substr(0, deep.size() - 4) + "zzz")) << pattern;
  }
}

// A long match looks at the request now and then, and gives up once it has ended.
TEST(GlobTest, ALongMatchGivesUpOnceTheRequestEnds) {
  std::string pattern = "**", path;
  // The path matches when each "**" takes no directory at all. With 802 pattern segments against
  // 401 path segments, the match is long enough to reach a look at the context.
  for (int i = 0; i < 400; ++i) {
    pattern += "/a/**";
    path += "a/";
  }
  pattern += "/b";
  path += "b";
  auto glob = Glob::compile(pattern);
  ASSERT_TRUE(glob.has_value());
  const Context live = Context::background();
  EXPECT_TRUE(glob->matches(path, &live));
  const Context ended = Context::background().withCancel();
  ended.cancel();
  // The same glob and path matched a moment ago, so false after the request has ended does not
  // mean "no match". A caller that passes a context has to check it before trusting a negative
  // result.
  EXPECT_FALSE(glob->matches(path, &ended));
}

TEST(ImageTypeTest, ByExtensionOfTheFinalElement) {
  struct Case {
    const char* path;
    const char* want;
  };
  // The last dot of the final element decides, without regard to case: "archive.tar.gz" is judged
  // by "gz" and "a.png.txt" by "txt". Backslashes separate elements as slashes do, so the dot in
  // "dir.png" does not count for the file below it. A name that is nothing but ".png" still has
  // that extension.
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
