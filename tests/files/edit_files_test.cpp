/*
 * Tests text edits from the inner helpers outwards: choosing a line ending, replacing text across
 * mixed endings and capping a diff are checked on plain strings, then editFiles() is run on real
 * files in a temporary tree. The file tests look at both the returned record and the bytes on
 * disk, since an edit must change the matched spans and leave the rest alone, and a refused
 * request must write nothing. The last test pins the JSON schema and encoding of the records.
 */
#include "files/edit_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/record.h"
#include "files/diff_unified.h"
#include "files/fixture.h"

namespace quenra::files {
namespace {

namespace fs = std::filesystem;
using fixture::readAll;
using fixture::TempTree;

// Leaving out the last argument keeps the flag unset, as in a request without replace_all, so
// those cases also test the default of replacing only the first match.
EditOperation edit(std::string oldText, std::string newText, std::optional<bool> all = std::nullopt) {
  return EditOperation{std::move(oldText), std::move(newText), all};
}

TEST(DetectLineEnding, CountsPairsAgainstBareLineFeeds) {
  struct Case {
    std::string text;
    std::string_view ending;
  };
  const std::vector<Case> cases = {
      {"", "\n"},
      {"no newline", "\n"},
      {"a\nb\n", "\n"},
      {"a\r\nb\r\n", "\r\n"},
      {"a\r\nb\r\nc\nd\n", "\n"},        // a tie gives "\n"
      {"a\r\nb\r\nc\r\nd\ne\n", "\r\n"},  // 3 pairs against 2 bare
      {"a\rb\rc\r\n", "\r\n"},           // lone "\r" is no line ending
      {"a\rb\r", "\n"},
  };
  // PrintToString escapes control characters, so a failing case shows its "\r" and "\n" instead of
  // printing them.
  for (const auto& c : cases) EXPECT_EQ(detectLineEnding(c.text), c.ending) << testing::PrintToString(c.text);
}

// Matching treats each "\r\n" as "\n", but the result is built from the original bytes, so line
// endings outside a match survive even in a file that mixes them.
TEST(ReplaceInNormalizedSpace, KeepsEveryByteOutsideTheReplacedSpans) {
  struct Case {
    std::string name, content, oldText, newText;
    bool all;
    std::string expected;
    int64_t count;
  };
  // In "aaa" the first "aa" uses up indexes 0 and 1 and the search goes on at 2, where one "a" is
  // left: one replacement, "Xa". In "p\r\r\nq" only the second "\r" belongs to a pair, so "\nq"
  // matches the last three bytes and the first "\r" stays.
  const std::vector<Case> cases = {
      {"first only", "foo foo foo", "foo", "X", false, "X foo foo", 1},
      {"all", "foo foo foo", "foo", "X", true, "X X X", 3},
      {"no overlap", "aaa", "aa", "X", true, "Xa", 1},
      {"crlf matched by lf", "a\r\nb\r\nc", "a\nb", "Z", false, "Z\r\nc", 1},
      {"span ends before the pair", "a\r\nb", "a", "Z", false, "Z\r\nb", 1},
      {"span takes the whole pair", "a\r\nb", "a\n", "Z", false, "Zb", 1},
      {"lone cr kept around the match", "x\ry\r\nz\r", "y\nz", "Q", false, "x\rQ\r", 1},
      {"cr before a pair", "p\r\r\nq", "\nq", "W", false, "p\rW", 1},
      {"lone cr in old text", "a\rb\r\nc", "a\rb", "K", false, "K\r\nc", 1},
      {"minority endings kept", "1\n2\r\n3\n", "2", "two", true, "1\ntwo\r\n3\n", 1},
      {"not found", "abc", "x", "y", true, "abc", 0},
      {"lf does not match lone cr", "a\rb", "a\nb", "Z", false, "a\rb", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Replacement r = replaceInNormalizedSpace(c.content, c.oldText, c.newText, c.all);
    EXPECT_EQ(r.content, c.expected);
    EXPECT_EQ(r.count, c.count);
  }
}

TEST(CapDiff, CutsAtTheLastLineFeedWithinTheCap) {
  // A diff of exactly the cap's size is still returned whole.
  EXPECT_FALSE(capDiff(std::string(kDiffCapBytes, 'x')).truncated);

  // Each line is 100 bytes long, so the loop stops at 3000 lines.
  std::string lines;
  while (lines.size() < 300000) lines += "+" + std::string(98, 'y') + "\n";
  CappedDiff capped = capDiff(lines);
  ASSERT_TRUE(capped.truncated);
  // The search starts at the last index inside the cap. The line feed it finds is dropped, so the
  // kept text is exactly cut bytes long before the marker.
  const size_t cut = lines.rfind('\n', kDiffCapBytes - 1);
  EXPECT_EQ(capped.text, lines.substr(0, cut) + std::string(kDiffTruncationMarker));
  EXPECT_LT(cut, kDiffCapBytes);

  // the line feed exactly at the last allowed index is where the cut happens
  std::string edge = std::string(kDiffCapBytes - 1, 'z') + "\n" + "tail";
  EXPECT_EQ(capDiff(edge).text, std::string(kDiffCapBytes - 1, 'z') + std::string(kDiffTruncationMarker));

  // With no line feed to cut at, the text is cut at the cap itself.
  std::string noLineFeed(kDiffCapBytes + 10, 'q');
  EXPECT_EQ(capDiff(noLineFeed).text, std::string(kDiffCapBytes, 'q') + std::string(kDiffTruncationMarker));
}

// An outcome carries either an output or an error; runOk and runError each check that the other
// side is empty. GoogleTest builds a new fixture for each test, so files in tree_ are not shared
// between tests.
class EditFilesTest : public ::testing::Test {
 protected:
  EditFilesOutput runOk(const std::string& path, std::vector<EditOperation> edits) {
    auto outcome = editFiles(Context::background(), EditFilesInput{path, std::move(edits)});
    // The message is evaluated only when the check fails, so error is dereferenced only when it is
    // set.
    EXPECT_FALSE(outcome.error) << outcome.error->text();
    return outcome.output.value_or(EditFilesOutput{});
  }
  std::string runError(const std::string& path, std::vector<EditOperation> edits,
                       const Context& ctx = Context::background()) {
    auto outcome = editFiles(ctx, EditFilesInput{path, std::move(edits)});
    EXPECT_FALSE(outcome.output);
    return outcome.error ? outcome.error->text() : "";
  }
  TempTree tree_;
};

TEST_F(EditFilesTest, LineEndingsOfTheFileAreKept) {
  struct Case {
    std::string name, content;
    std::vector<EditOperation> edits;
    std::string expected;
  };
  // Inserted text takes the file's prevailing ending, whatever the request used. In the tie, two
  // pairs against two bare line feeds, "b1\nb2" goes in with "\n" while the "\r\n" after the old
  // "b" stays. The last case works only if edits run in order, because "gamma beta" does not exist
  // until the first edit has been applied.
  const std::vector<Case> cases = {
      {"crlf file takes crlf", "one\r\ntwo\r\nthree\r\n", {edit("one\ntwo", "x\ny")}, "x\r\ny\r\nthree\r\n"},
      {"crlf old text on crlf file", "one\r\ntwo\r\n", {edit("one\r\ntwo", "1\r\n2")}, "1\r\n2\r\n"},
      {"lf file takes lf", "one\ntwo\n", {edit("one\r\ntwo", "x\r\ny")}, "x\ny\n"},
      {"mixed tie inserts lf", "a\r\nb\r\nc\nd\n", {edit("b", "b1\nb2")}, "a\r\nb1\nb2\r\nc\nd\n"},
      {"lone cr preserved", "k\rv\r\nend\r\n", {edit("end", "fin\nal")}, "k\rv\r\nfin\r\nal\r\n"},
      {"second edit sees the first", "alpha beta\n", {edit("alpha", "gamma"), edit("gamma beta", "done")}, "done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tree_.write("f.txt", c.content);
    auto out = runOk(path, c.edits);
    EXPECT_EQ(readAll(path), c.expected);
    EXPECT_EQ(out.failed, 0);
    EXPECT_EQ(out.applied, static_cast<int64_t>(c.edits.size()));
  }
}

TEST_F(EditFilesTest, CountsAndMessages) {
  struct Case {
    std::string name;
    std::vector<EditOperation> edits;
    int64_t applied, failed;
    std::string messageHead;  // before " to <path>"
    std::string messageTail;  // after the path
  };
  // applied counts replacements and failed counts edits, so a single replace_all edit reports 3.
  // Texts that differ only in line endings count as a failed edit, whereas identical texts are a
  // validation error for the whole request.
  const std::vector<Case> cases = {
      {"one", {edit("foo", "bar")}, 1, 0, "Applied 1 replacement", "; 0 edits failed"},
      {"replace all", {edit("foo", "bar", true)}, 3, 0, "Applied 3 replacements", "; 0 edits failed"},
      {"one applied one missing", {edit("foo", "bar"), edit("nothing", "x")}, 1, 1, "Applied 1 replacement",
       "; 1 edit failed"},
      {"all missing", {edit("nothing", "x"), edit("absent", "y")}, 0, 2, "Applied 0 replacements", "; 2 edits failed"},
      {"equal after normalisation", {edit("a\r\nb", "a\nb")}, 0, 1, "Applied 0 replacements", "; 1 edit failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = "foo foo foo\n";
    const std::string path = tree_.write("counts.txt", content);
    auto out = runOk(path, c.edits);
    EXPECT_EQ(out.applied, c.applied);
    EXPECT_EQ(out.failed, c.failed);
    EXPECT_EQ(out.path, path);
    EXPECT_EQ(out.message, c.messageHead + " to " + path + c.messageTail);
    if (c.applied == 0) {
      EXPECT_EQ(out.diff, "");
      EXPECT_EQ(readAll(path), content);
    } else {
      // The ranges say 2 lines because the text after the final line feed counts as an empty line.
      // The prefix stops at "+bar", which fits both "bar foo foo" and "bar bar bar".
      EXPECT_EQ(out.diff.rfind("--- " + path + "\n+++ " + path + "\n@@ -1,2 +1,2 @@\n-foo foo foo\n+bar", 0), 0u)
          << out.diff;
    }
    EXPECT_FALSE(out.truncation);
  }
}

TEST_F(EditFilesTest, ValidationAndFileErrors) {
  const std::string file = tree_.write("exists.txt", "x");
  const std::string dir = tree_.mkdir("adir");
  struct Case {
    std::string path;
    std::vector<EditOperation> edits;
    std::string text;
  };
  // A path of blanks counts as missing. Edit indexes in messages start at 0, and one invalid edit
  // rejects the whole request, including the valid edits before it.
  const std::vector<Case> cases = {
      {"  ", {edit("a", "b")}, "Validation error: the 'path' parameter is required"},
      {"rel.txt", {edit("a", "b")}, "Validation error: path must be absolute: rel.txt"},
      {file, {}, "Validation error: at least one edit must be provided"},
      {file, {edit("a", "b"), edit("", "b")}, "Validation error: edits[1].old_string must not be empty"},
      {file, {edit("same", "same")}, "Validation error: edits[0].old_string and new_string must differ"},
      {tree_.path("missing.txt"), {edit("a", "b")}, "Not found: path not found: " + tree_.path("missing.txt")},
      {dir, {edit("a", "b")}, "Validation error: path is a directory: " + dir},
  };
  for (const auto& c : cases) EXPECT_EQ(runError(c.path, c.edits), c.text) << c.path;
  EXPECT_EQ(readAll(file), "x");
}

TEST_F(EditFilesTest, TooLargeFileIsRejected) {
  const std::string big = tree_.write("big.bin", "");
  // One byte over the limit of 10 * 1024 * 1024 = 10485760. truncate() sets the size without
  // writing that much data.
  ASSERT_EQ(::truncate(big.c_str(), 10485761), 0);
  EXPECT_EQ(runError(big, {edit("a", "b")}),
            "Validation error: file too large to edit: " + big + " (10485761 bytes, max 10485760 bytes)");

  // A device has no content to edit, and a FIFO would block the read or read as empty.
  EXPECT_EQ(runError("/dev/zero", {edit("a", "b")}), "Validation error: path is not a regular file: /dev/zero");
  const std::string fifo = tree_.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(runError(fifo, {edit("a", "b")}), "Validation error: path is not a regular file: " + fifo);

  // Exactly at the limit, which is still accepted. The match is in the last four bytes and the
  // replacement is equally long, so the size must not change.
  const std::string atCap = tree_.write("cap.txt", std::string(10485760 - 4, 'a') + "tail");
  auto out = runOk(atCap, {edit("tail", "TAIL")});
  EXPECT_EQ(out.applied, 1);
  EXPECT_EQ(fs::file_size(atCap), 10485760u);
}

TEST_F(EditFilesTest, CancelledRequestChangesNothing) {
  const std::string path = tree_.write("c.txt", "abc");
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  // "a" does occur in the file, so without the cancellation this edit would have changed it.
  EXPECT_EQ(runError(path, {edit("a", "b")}, ctx), "context canceled");
  EXPECT_EQ(readAll(path), "abc");
}

TEST_F(EditFilesTest, LargeDiffIsCappedAtALineBoundaryAndTheFileWrittenInFull) {
  std::string content;
  for (int i = 0; i < 12000; ++i) content += "row " + std::to_string(i) + " value\n";
  const std::string path = tree_.write("wide.txt", content);
  // Every row changes, so the diff holds each one twice, removed and added: about 386,000 bytes
  // from a file of about 181,000.
  auto out = runOk(path, {edit("value", "VALUE", true)});
  EXPECT_EQ(out.applied, 12000);
  ASSERT_TRUE(out.truncation);
  EXPECT_TRUE(out.truncation->truncated);
  EXPECT_FALSE(out.truncation->totalCount);
  const std::string marker(kDiffTruncationMarker);
  // Without this check the size subtractions below could wrap around.
  ASSERT_GT(out.diff.size(), marker.size());
  EXPECT_EQ(out.diff.substr(out.diff.size() - marker.size()), marker);
  const std::string kept = out.diff.substr(0, out.diff.size() - marker.size());
  EXPECT_LT(kept.size(), kDiffCapBytes);
  std::string expected;
  for (int i = 0; i < 12000; ++i) expected += "row " + std::to_string(i) + " VALUE\n";
  // Computing the uncapped diff separately shows that the kept part is a true prefix of it.
  const std::string full = unifiedDiff(content, expected, path).value();
  EXPECT_GT(full.size(), 300000u);
  EXPECT_EQ(full.substr(0, kept.size()), kept);
  EXPECT_EQ(full[kept.size()], '\n');  // cut at a line boundary, the line feed dropped
  EXPECT_EQ(readAll(path), expected);
}

// The edit goes through the link to its target. Replacing the file at the given path would turn
// the link into a regular file, and a newly created file could lose mode 0444.
TEST_F(EditFilesTest, SymlinkAndReadOnlyFileKeepTheirForm) {
  const std::string real = tree_.write("real.txt", "hello world\n");
  ASSERT_EQ(::chmod(real.c_str(), 0444), 0);
  const std::string link = tree_.symlink(real, "link.txt");
  auto out = runOk(link, {edit("world", "there")});
  EXPECT_EQ(out.applied, 1);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readAll(real), "hello there\n");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444u);
  // The headers name the path as requested, not the link's target.
  EXPECT_EQ(out.diff, "--- " + link + "\n+++ " + link + "\n@@ -1,2 +1,2 @@\n-hello world\n+hello there\n \n");
}

TEST(EditFilesRecords, SchemaAndEncoding) {
  Json input = record::schemaFor<EditFilesInput>();
  EXPECT_EQ(input["required"], Json::array({"path", "edits"}));
  EXPECT_EQ(input["properties"]["edits"]["items"]["required"], Json::array({"old_string", "new_string"}));
  EXPECT_EQ(input["properties"]["edits"]["items"]["properties"]["replace_all"]["description"],
            "Replace all occurrences instead of only the first (default: false)");
  EXPECT_EQ(editFilesRanges().at("edits").minItems, 1);

  // Zero counts and an empty diff are still written, while an unset truncation is left out
  // altogether, as are the unset counts inside it further down.
  EditFilesOutput out;
  out.message = "m";
  out.path = "/p";
  EXPECT_EQ(record::toJson(out), Json::parse(R"({"message":"m","path":"/p","applied":0,"failed":0,"diff":""})"));
  out.truncation = TruncationInfo{true, std::nullopt, std::nullopt};
  EXPECT_EQ(record::toJson(out)["truncation"], Json::parse(R"({"truncated":true})"));
  EXPECT_NE(kEditFilesDescription.find("exceeds 256KB; the file itself is always written in full."), std::string::npos);
}

}  // namespace
}  // namespace quenra::files
