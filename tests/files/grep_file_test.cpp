/*
 * Checks the search of a single file by writing a probe file to a temporary tree, running a
 * compiled pattern over it and comparing the outcome with a fixed expectation or with a
 * deliberately simple line-by-line matcher. Patterns and contents pass through grepText, which
 * insists that the search gave no error before handing back its outcome. The tests that look at
 * errors, cancellation or the size argument call grepFile themselves, since they need the whole
 * result. Two tests cross a table of patterns with a table of contents, and each failure names the
 * pair that disagreed.
 */
#include "files/grep_file.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "fixture.h"

namespace quenra::files {
namespace {

using fixture::TempTree;

// A pattern that does not compile is recorded as a failure but does not end the test: EXPECT is
// non-fatal, and ASSERT cannot be used in a function that returns a value.
GrepPattern compiled(const std::string& pattern) {
  auto p = GrepPattern::compile(pattern);
  EXPECT_TRUE(p.has_value()) << pattern;
  // The fallback keeps an empty result from being dereferenced and can match no line: ^ and $
  // together need an empty line, and an empty line has no word boundary for \b.
  return p ? std::move(*p) : *GrepPattern::compile("^\\b$");
}

// Each call overwrites the same probe.txt, so a test can run many contents on one tree. The
// streamed error text is evaluated only when the expectation fails, which is why error may be
// empty here.
GrepOutcome grepText(const TempTree& tree, const std::string& pattern, const std::string& content) {
  const std::string path = tree.write("probe.txt", content);
  GrepFileResult found = grepFile(Context::background(), path, compiled(pattern));
  EXPECT_FALSE(found.error) << found.error->text();
  return found.outcome;
}

// Line by line, the plain way: lines end at "\n" and lose one "\r" before it (and at the end of the file).
bool referenceMatch(const std::string& pattern, const std::string& content) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  re2::RE2 re(pattern, options);
  size_t start = 0;
  // Empty content has no lines at all, so even ^$ finds nothing there. A final newline does not
  // open another line either: for "foo\n" start becomes 4, the size, and the loop ends after
  // "foo".
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (re2::RE2::PartialMatch(line, re)) return true;
    start = end + 1;
  }
  return false;
}

TEST(GrepFileTest, WholeBufferSearchAgreesWithLineByLine) {
  TempTree tree;
  // Many of these change meaning when a whole buffer is searched at once instead of a line:
  // anchors, \A and \z, and classes such as \s or [^a] that would also accept a newline.
  const std::vector<std::string> patterns = {
      "foo",       "^foo",      "foo$",    "^$",     "b\\ncd",  "(?i)FOO", "\\bfoo\\b", "o\\r",      "\\s$",
      "(?m)^foo$", "(?-m)^foo", "(?s:.)x", "\\Afoo", "foo\\z",  "[^a]+$",  "x|^y",      "\\Qa^b\\E", "cd$|^ab",
      "\\Bo",      "^\\s*$",    ".*",      "\\x00",  "(?i)^ba", "b$",      "^c",
  };
  // The contents vary what surrounds a line: no final newline, blank lines, carriage returns
  // alone, doubled or before the newline, and a match only on the last line.
  const std::vector<std::string> contents = {
      "",
      "\n",
      "foo",
      "foo\n",
      "xfoo\r\n",
      "a\n\nb",
      "ab\ncd",
      "ab\ncd\n",
      "FOO bar\r\n",
      "\r\n",
      "foo\r",
      "bar\nfoo",
      "bar\r\nfoo\r\nbaz",
      "  \n",
      "a^b\n",
      "y",
      "xx\ny\n",
      "ba\r\nBA",
      "zzz\nfoo \n",
      "a\r\rb\r\n",
      "cab\r\n",
      std::string("a\0b\n", 4) + std::string(9000, 'x') + "\nfoo",
  };
  for (const std::string& pattern : patterns) {
    for (const std::string& content : contents) {
      // a zero byte within the probe makes a file binary; none of these has one early
      const GrepOutcome want = referenceMatch(pattern, content) ? GrepOutcome::Match : GrepOutcome::NoMatch;
      // The reference matcher knows nothing of binary files, so content with a zero byte inside
      // the probe has no comparable answer and is passed over.
      if (content.find('\0') != std::string::npos && content.find('\0') < kGrepBinaryProbeBytes) continue;
      EXPECT_EQ(grepText(tree, pattern, content), want) << "pattern " << pattern << " content " << content;
    }
  }
}

// Alternations and case-insensitive patterns are first looked for by their required literals; a
// line with none of them is never asked to the expression. That must never lose a match.
TEST(GrepFileTest, RequiredLiteralsFindEveryMatch) {
  TempTree tree;
  const std::vector<std::string> patterns = {
      "kmemdup_nul|strscpy_pad|memdup_user_nul", "(?i)KMEMDUP_NUL", "(?i:Needle)s?x", "foo(bar)?baz",
      "(abc|ab)cde",    "x{3}yzw", "^(?i)ks$", "(?i)task", "[Tt]ask_\\w+", "(?i)caf\xc3\xa9",
      "needle|^hay$",   "(?i)ab\\.cd|x", "strscpy|kmemdup", "abc.def|ghij", "x(ab)?cd|[k]mem"};
  // Some contents hold non-ASCII letters that Unicode folding equates with ASCII ones: the Kelvin
  // sign before "s" must match (?i)ks, and the long s in the middle of "ta_k" must match (?i)task.
  // A literal search that folds only ASCII would drop both lines.
  const std::vector<std::string> contents = {
      "", "kmemdup_nul\n", "call strscpy_pad(x)\r\n", "MEMDUP_USER_NUL\n", "kmemdup\nnul\n",
      "xx\nKMemDup_Nul()\n", "needles\n", "NEEDLEx\n", "foobaz\n", "foobarbaz\n", "fooba\nrbaz\n",
      "abcde\n", "abccde\n", "xxxyzw\n", "xxyzw\n", "ks\n", "KS\n", "\xe2\x84\xaas\n", "ta\xc5\xbfk\n",
      "TASK\n", "Task_x\n", "CAF\xc3\x89\n", "hay\nnone\n", "haystack needle\n", "AB.CD\n", "abxcd\n",
      std::string(200000, 'q') + "\nmemdup_user_nul\n", "STRSCPY\n", "kmemdup\n", "abcXdef\n", "ABCxDEF\n",
      "xcd\n", "xabcd\n", "kmem\n", "KMEM\n"};
  for (const std::string& pattern : patterns) {
    for (const std::string& content : contents) {
      const GrepOutcome want = referenceMatch(pattern, content) ? GrepOutcome::Match : GrepOutcome::NoMatch;
      EXPECT_EQ(grepText(tree, pattern, content), want) << "pattern " << pattern << " content " << content;
    }
  }
}

TEST(GrepFileTest, RequiredLiteralsAreUsedWhereThereAreSome) {
  for (const char* pattern : {"kmemdup_nul|strscpy_pad", "(?i)KMEMDUP_NUL", "foo(bar)?baz", "literal"}) {
    EXPECT_NE(compiled(pattern).literals(), nullptr) << pattern;
  }
  // no literal every match must hold, or one that ASCII folding cannot find
  for (const char* pattern : {".*", "\\w+", "a|bcd", "foo|.", "(?i)caf\xc3\xa9", "x?"}) {
    EXPECT_EQ(compiled(pattern).literals(), nullptr) << pattern;
  }
  // Under (?i) the s and k of "task" also stand for the long s and the Kelvin sign, so the pattern
  // has to report that its ASCII literals can miss a match. Without the flag only the plain
  // letters count.
  EXPECT_TRUE(compiled("(?i)task").literalsMissUnicodeFolds());
  EXPECT_FALSE(compiled("task").literalsMissUnicodeFolds());
}

// The first three patterns could match only by taking in the newline between b and c. The last one
// could run across it too, but must still match because "cd" satisfies it within one line.
TEST(GrepFileTest, MatchNeverSpansLines) {
  TempTree tree;
  EXPECT_EQ(grepText(tree, "b\\ncd", "ab\ncd\n"), GrepOutcome::NoMatch);
  EXPECT_EQ(grepText(tree, "b\\s+c", "ab\ncd\n"), GrepOutcome::NoMatch);
  EXPECT_EQ(grepText(tree, "(?s)b.c", "ab\ncd\n"), GrepOutcome::NoMatch);
  EXPECT_EQ(grepText(tree, "[^x]*d", "ab\ncd\n"), GrepOutcome::Match);
}

TEST(GrepFileTest, CarriageReturnsAreDroppedBeforeLineEnds) {
  TempTree tree;
  EXPECT_EQ(grepText(tree, "^abc$", "zz\r\nabc\r\nyy\r\n"), GrepOutcome::Match);
  // The single carriage return belongs to the line end, so the line tested is "abc"; with two of
  // them it is "abc\r".
  EXPECT_EQ(grepText(tree, "c\\r", "abc\r\n"), GrepOutcome::NoMatch);
  EXPECT_EQ(grepText(tree, "c\\r", "abc\r\r\n"), GrepOutcome::Match);  // only one is dropped
}

TEST(GrepFileTest, CaseSensitiveUnlessThePatternSaysOtherwise) {
  TempTree tree;
  EXPECT_EQ(grepText(tree, "hello", "Hello World\n"), GrepOutcome::NoMatch);
  EXPECT_EQ(grepText(tree, "(?i)hello", "Hello World\n"), GrepOutcome::Match);
  EXPECT_EQ(grepText(tree, "(?i:HELLO) World", "hello World\n"), GrepOutcome::Match);
}

TEST(GrepFileTest, ZeroByteInProbeMeansBinary) {
  TempTree tree;
  // The length is passed because a plain C string would end at the zero byte. "foo" stands before
  // that byte, so this also shows that a binary file is reported as such even when it holds a
  // match.
  EXPECT_EQ(grepText(tree, "foo", std::string("foo\0bar\n", 8)), GrepOutcome::Binary);
  // beyond the first 8192 bytes a zero byte is just text
  std::string late(kGrepBinaryProbeBytes, 'a');
  // The zero byte lands at index kGrepBinaryProbeBytes, the first position outside the probe.
  late += std::string("\0\nfoo\n", 6);
  EXPECT_EQ(grepText(tree, "foo", late), GrepOutcome::Match);
  EXPECT_EQ(grepText(tree, "nothing", late), GrepOutcome::NoMatch);
}

TEST(GrepFileTest, LineLengthLimits) {
  TempTree tree;
  // a file of at most 64 KiB accepts lines shorter than 64 KiB
  EXPECT_EQ(grepText(tree, "x$", std::string(65535, 'x')), GrepOutcome::Match);
  // A line must be shorter than the limit, without counting its newline: 65536 bytes are one too
  // many, while 65535 bytes plus a newline pass although the file has the same size.
  EXPECT_EQ(grepText(tree, "x", std::string(65536, 'x')), GrepOutcome::Binary);
  EXPECT_EQ(grepText(tree, "x", std::string(65535, 'x') + "\n"), GrepOutcome::Match);
  // larger files accept a line as long as the file
  EXPECT_EQ(grepText(tree, "y$", std::string(300000, 'x') + "y"), GrepOutcome::Match);
  EXPECT_EQ(grepText(tree, "needle", "a\n" + std::string(1 << 20, 'x') + "\nneedle\n"), GrepOutcome::Match);
  // The limit is 65536 up to that size and then the size plus one, so 65537 gives 65538 and a file
  // made of one line still fits. It stops growing at 10 MiB, as the 50 MiB case shows.
  EXPECT_EQ(grepLineLimit(0), 65536);
  EXPECT_EQ(grepLineLimit(65536), 65536);
  EXPECT_EQ(grepLineLimit(65537), 65538);
  EXPECT_EQ(grepLineLimit(50 << 20), 10 << 20);
}

TEST(GrepFileTest, OverlongLineInAHugeFileMakesItBinaryUnlessAMatchCameFirst) {
  TempTree tree;
  // The line is exactly as long as the limit, which already is too long; substr(1) below makes it
  // one byte shorter and therefore acceptable.
  const std::string longLine(kGrepMaxLineLimit, 'x');
  EXPECT_EQ(grepText(tree, "needle", "a\n" + longLine + "\nneedle\n"), GrepOutcome::Binary);
  EXPECT_EQ(grepText(tree, "needle", "needle\n" + longLine + "\n"), GrepOutcome::Match);
  EXPECT_EQ(grepText(tree, "needle", "a\n" + longLine.substr(1) + "\nneedle\n"), GrepOutcome::Match);
}

TEST(GrepFileTest, ManyChunksAndMatchesNearChunkEdges) {
  TempTree tree;
  std::string content;
  while (content.size() < 3 * 256 * 1024) content += "filler line of text\n";
  // line starts: at the beginning, with the needle line across the first chunk edge, just before it, at the end
  for (size_t cut : {size_t{0}, size_t{262140}, size_t{262120}, content.size()}) {
    // A filler line has 20 bytes and the cuts are multiples of 20, so the needle always gets a
    // line of its own and ^the needle$ can match. Inserted at 262140 its 12 bytes cross the edge
    // at 262144; at 262120 they end before it.
    std::string withNeedle = content.substr(0, cut) + "the needle\r\n" + content.substr(cut);
    for (const char* pattern : {"needle", "^the needle$", "(?i)NEEDLE"}) {
      EXPECT_EQ(grepText(tree, pattern, withNeedle), GrepOutcome::Match) << cut << " " << pattern;
    }
  }
  EXPECT_EQ(grepText(tree, "needle", content), GrepOutcome::NoMatch);
}

TEST(GrepFileTest, FailuresAndCancellation) {
  TempTree tree;
  GrepPattern pattern = compiled("x");
  GrepFileResult missing = grepFile(Context::background(), tree.path("missing.txt"), pattern);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->text(), "failed to open file \"" + tree.path("missing.txt") + "\": open " +
                                       tree.path("missing.txt") + ": no such file or directory");
  EXPECT_FALSE(missing.permissionDenied);

  GrepFileResult directory = grepFile(Context::background(), tree.mkdir("dir"), pattern);
  ASSERT_TRUE(directory.error);
  // Only the start of the text is compared: it shows that the failure came from reading, not from
  // opening.
  EXPECT_TRUE(directory.error->text().starts_with("failed to read file \"" + tree.path("dir") + "\": "))
      << directory.error->text();

  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  std::string lines;
  // With 5000 lines and none that begins with "match", the search must reach a cancellation check
  // before it can finish.
  for (int i = 0; i < 5000; ++i) lines += "no match here\n";
  // lines are tested one by one for this pattern, with a check every 1024 lines
  GrepFileResult stopped = grepFile(cancelled, tree.write("lines.txt", lines), compiled("\\Amatch"));
  ASSERT_TRUE(stopped.error);
  EXPECT_TRUE(stopped.error->is(Sentinel::Canceled));
  // a short file is searched before any check
  EXPECT_FALSE(grepFile(cancelled, tree.write("short.txt", "x\n"), pattern).error);
}

TEST(GrepFileTest, InvalidPatternsReportRE2Reasons) {
  for (const char* bad : {"(foo", "a{2,1}", "(?<=a)b", "\\1", "[z-a]"}) {
    // Lookbehind and backreferences are valid in other dialects but not in RE2. Only the presence
    // of a reason is checked, not its wording.
    auto p = GrepPattern::compile(bad);
    ASSERT_FALSE(p.has_value()) << bad;
    EXPECT_FALSE(p.error().text().empty());
  }
}

}  // namespace
}  // namespace quenra::files

namespace quenra::files {
namespace {

TEST(GrepFileTest, KnownSizeOnlySavesTheFinalRead) {
  fixture::TempTree tree;
  const std::string path = tree.write("f.txt", "a\nneedle");
  GrepPattern pattern = *GrepPattern::compile("needle$");
  GrepScratch scratch;
  // The file has 8 bytes, so the values cover unknown, too small, exact and too large. The needle
  // ends at the last byte, so a search that stopped at a size of 3 would miss it. One scratch
  // serves all rounds, so nothing left in it may change a later result.
  for (int64_t known : {-1, 0, 3, 8, 9, 1 << 20}) {
    GrepFileResult found = grepFile(Context::background(), path, pattern, scratch, known);
    EXPECT_FALSE(found.error);
    EXPECT_EQ(found.outcome, GrepOutcome::Match) << known;
  }
}

}  // namespace
}  // namespace quenra::files
