#include "files/diff_unified.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "files/fixture.h"

namespace quenra::files {
namespace {

using fixture::TempTree;

std::string diffOf(std::string_view a, std::string_view b, std::string_view path = "/p") {
  auto d = unifiedDiff(a, b, path);
  EXPECT_TRUE(d) << d.error().text();
  return d.value_or("");
}

// Applies a unified diff to the old lines and checks every context and removed line on the way.
// Returns the new lines, or an empty list with a failure when the diff does not fit.
std::vector<std::string> applyDiff(const std::vector<std::string>& old, const std::string& diff) {
  std::vector<std::string> out;
  std::istringstream in(diff);
  std::string line;
  size_t next = 0;  // next old line not yet copied
  std::getline(in, line);
  std::getline(in, line);  // headers
  while (std::getline(in, line)) {
    if (line.rfind("@@ -", 0) == 0) {
      size_t start = std::stoul(line.substr(4));
      size_t comma = line.find(',');
      size_t space = line.find(' ', 4);
      size_t count = (comma != std::string::npos && comma < space) ? std::stoul(line.substr(comma + 1)) : 1;
      size_t first = count == 0 ? start : start - 1;
      while (next < first) out.push_back(old[next++]);
      continue;
    }
    std::string text = line.substr(1) + "\n";
    if (line[0] == '+') {
      out.push_back(text);
    } else {
      if (next >= old.size() || old[next] != text) {
        ADD_FAILURE() << "diff does not fit at old line " << next + 1 << ": " << line;
        return {};
      }
      if (line[0] == ' ') out.push_back(text);
      ++next;
    }
  }
  while (next < old.size()) out.push_back(old[next++]);
  return out;
}

// Each hunk opens and closes with at most three context lines and holds at most six in a row.
void expectContextWithinBounds(const std::string& diff) {
  std::istringstream in(diff);
  std::string line;
  std::vector<std::string> hunk;
  auto check = [&hunk] {
    if (hunk.empty()) return;
    size_t run = 0, longest = 0, leading = std::string::npos;
    for (const auto& l : hunk) {
      if (l[0] == ' ') {
        longest = std::max(longest, ++run);
      } else {
        if (leading == std::string::npos) leading = run;
        run = 0;
      }
    }
    EXPECT_LE(leading, 3u);
    EXPECT_LE(run, 3u);
    EXPECT_LE(longest, 6u);
    hunk.clear();
  };
  while (std::getline(in, line)) {
    if (line.rfind("@@", 0) == 0) {
      check();
    } else if (line.rfind("--- ", 0) != 0 && line.rfind("+++ ", 0) != 0) {
      hunk.push_back(line);
    }
  }
  check();
}

std::string gnuDiffBody(const TempTree& tree, const std::string& a, const std::string& b) {
  // The compared lines are those of the text with "\n" appended, which is what GNU diff sees in a
  // file that holds that text.
  std::ofstream(tree.path("a"), std::ios::binary) << a << "\n";
  std::ofstream(tree.path("b"), std::ios::binary) << b << "\n";
  std::string command = "diff -u " + tree.path("a") + " " + tree.path("b");
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  // drop the two header lines
  size_t second = out.find('\n', out.find('\n') + 1);
  return second == std::string::npos ? "" : out.substr(second + 1);
}

std::string numbered(int from, int to, const std::string& prefix = "line ") {
  std::string out;
  for (int i = from; i <= to; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

TEST(SplitDiffLines, NormalisesAndCompletesTheLastLine) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {"\n"}},
      {"a", {"a\n"}},
      {"a\n", {"a\n", "\n"}},
      {"a\r\nb", {"a\n", "b\n"}},
      {"a\rb\n", {"a\rb\n", "\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitDiffLines(c.text), c.lines) << c.text;
}

TEST(UnifiedDiff, ExactOutputForSmallChanges) {
  struct Case {
    std::string name, oldText, newText, expected;
  };
  const std::vector<Case> cases = {
      {"identical", "a\nb\n", "a\nb\n", ""},
      {"one line replaced", "a\nb\nc\n", "a\nB\nc\n",
       "--- /p\n+++ /p\n@@ -1,4 +1,4 @@\n a\n-b\n+B\n c\n \n"},
      {"insert at start", "b\n", "a\nb\n", "--- /p\n+++ /p\n@@ -1,2 +1,3 @@\n+a\n b\n \n"},
      {"everything deleted", "a\n", "", "--- /p\n+++ /p\n@@ -1,2 +1 @@\n-a\n \n"},
      {"empty range names the line before", numbered(1, 10), numbered(1, 5) + "new\n" + numbered(6, 10),
       "--- /p\n+++ /p\n@@ -3,6 +3,7 @@\n line 3\n line 4\n line 5\n+new\n line 6\n line 7\n line 8\n"},
      {"crlf compared as lf", "a\r\nb\r\n", "a\nb\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(diffOf(c.oldText, c.newText), c.expected) << c.name;
}

// Small cases whose alignment is unambiguous: the hunks must be exactly those of GNU diff -u.
TEST(UnifiedDiff, MatchesGnuDiffOnUnambiguousCases) {
  TempTree tree;
  struct Case {
    std::string name, oldText, newText;
  };
  const std::vector<Case> cases = {
      {"middle change", numbered(1, 20), numbered(1, 9) + "changed\n" + numbered(11, 20)},
      {"two far changes", numbered(1, 30), "first\n" + numbered(2, 29) + "last\n"},
      {"changes 6 apart merge", numbered(1, 20), numbered(1, 4) + "x\n" + numbered(6, 11) + "y\n" + numbered(13, 20)},
      {"changes 7 apart split", numbered(1, 20), numbered(1, 4) + "x\n" + numbered(6, 12) + "y\n" + numbered(14, 20)},
      {"block deleted", numbered(1, 15), numbered(1, 5) + numbered(11, 15)},
      {"block inserted at end", numbered(1, 5), numbered(1, 5) + numbered(100, 104, "new ")},
      {"replace several by more", numbered(1, 12), numbered(1, 3) + numbered(1, 5, "other ") + numbered(7, 12)},
      {"no trailing newline", "a\nb\nc", "a\nb\nd"},
      {"into empty", "", "x\ny\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ours = diffOf(c.oldText, c.newText, "/x");
    ASSERT_EQ(ours.rfind("--- /x\n+++ /x\n", 0), 0u) << ours;
    EXPECT_EQ(ours.substr(14), gnuDiffBody(tree, c.oldText, c.newText));
  }
}

// Random edits of a file: the diff applies to the old lines and yields the new ones, and each of
// its hunks is surrounded by no more than three lines of context.
TEST(UnifiedDiff, RandomEditsRoundTrip) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<std::string> words = {"a", "b", "c", "d", "{", "}", "return x;", ""};
    std::string oldText, newText;
    int length = static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) {
      const std::string& w = words[random() % words.size()];
      oldText += w + "\n";
      switch (random() % 6) {
        case 0:
          break;  // dropped
        case 1:
          newText += "inserted\n" + w + "\n";
          break;
        case 2:
          newText += words[random() % words.size()] + "\n";
          break;
        default:
          newText += w + "\n";
      }
    }
    std::string diff = diffOf(oldText, newText);
    if (splitDiffLines(oldText) == splitDiffLines(newText)) {
      EXPECT_EQ(diff, "");
      continue;
    }
    EXPECT_EQ(applyDiff(splitDiffLines(oldText), diff), splitDiffLines(newText)) << oldText << "\n---\n" << newText;
    expectContextWithinBounds(diff);
  }
}

TEST(UnifiedDiff, LargeFileWithFewChangesGivesSmallHunksQuickly) {
  std::string oldText = numbered(1, 200000);
  std::string newText = numbered(1, 999) + "changed 1000\n" + numbered(1001, 150000) + numbered(150004, 200000);
  auto start = std::chrono::steady_clock::now();
  std::string diff = diffOf(oldText, newText);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // generous; normally well under 1 s
  EXPECT_EQ(diff,
            "--- /p\n+++ /p\n"
            "@@ -997,7 +997,7 @@\n line 997\n line 998\n line 999\n-line 1000\n+changed 1000\n line 1001\n line 1002\n"
            " line 1003\n"
            "@@ -149998,9 +149998,6 @@\n line 149998\n line 149999\n line 150000\n-line 150001\n-line 150002\n"
            "-line 150003\n line 150004\n line 150005\n line 150006\n");
}

// A change of every other line of a large file (a replace_all of a common word) keeps its hunks
// local: the diff starts with the first lines, alternating removed and added lines.
TEST(UnifiedDiff, DenseChangesInALargeFileStayLocal) {
  std::string oldText, newText;
  for (int i = 1; i <= 100000; ++i) {
    oldText += "item " + std::to_string(i) + (i % 2 ? " foo\n" : " bar\n");
    newText += "item " + std::to_string(i) + (i % 2 ? " baz\n" : " bar\n");
  }
  auto start = std::chrono::steady_clock::now();
  std::string diff = diffOf(oldText, newText);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));  // generous; normally well under 1 s
  const std::string head =
      "--- /p\n+++ /p\n@@ -1,100001 +1,100001 @@\n-item 1 foo\n+item 1 baz\n item 2 bar\n-item 3 foo\n+item 3 baz\n";
  EXPECT_EQ(diff.substr(0, head.size()), head);
  EXPECT_EQ(diff.find("foo\n-item"), std::string::npos) << "a removed block longer than one line";
  EXPECT_EQ(applyDiff(splitDiffLines(oldText), diff), splitDiffLines(newText));
}

// Two large unrelated texts exhaust the search budget: the diff is coarse but still correct.
TEST(UnifiedDiff, UnrelatedLargeTextsStillGiveACorrectDiff) {
  std::string oldText = numbered(1, 60000, "old ");
  std::string newText;
  for (int i = 1; i <= 60000; ++i) newText += (i % 3 == 0 ? "old " : "new ") + std::to_string(i) + "\n";
  std::string diff = diffOf(oldText, newText);
  EXPECT_EQ(applyDiff(splitDiffLines(oldText), diff), splitDiffLines(newText));
}

}  // namespace
}  // namespace quenra::files
