/*
 * Pins down how files are read as numbered text lines, as images or as an error per file. The
 * reading tests write a file into a temporary tree, describe it with entry and hand it to
 * readFileEntry, whose result holds content, an image or an error. Tests of readFiles show that a
 * bad file fails in its own slot, while a bad request or a cancelled context fails the whole call.
 * The remaining tests turn hand-built results into content blocks, check the JSON forms and
 * schemas, and read a FIFO.
 */
#include "files/read_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/base64.h"
#include "fixture.h"

namespace quenra::files {
namespace {

using fixture::TempTree;
using Lines = std::vector<std::string>;

// Offset, limit and line ranges keep their defaults, so a test sets just the fields it is about.
FileEntry entry(std::string path) {
  FileEntry e;
  e.path = std::move(path);
  return e;
}

// Both ends are included and each line ends in a newline: numbered(2, 3) gives "line2\nline3\n".
// The number in the text lets a test see that a label such as "L3: " belongs to the right line.
std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line" + std::to_string(i) + "\n";
  return out;
}

// GoogleTest builds a new fixture object for each test, so tests do not see each other's files.
class ReadFilesTest : public ::testing::Test {
 protected:
  // The limit stands for the call's max_lines, which applies to an entry that sets no limit of its
  // own.
  FileResult read(const FileEntry& e, int64_t limit = kDefaultLineLimit) {
    return readFileEntry(Context::background(), e, limit);
  }
  TempTree tree;
};

TEST_F(ReadFilesTest, StreamingModeTable) {
  struct Case {
    const char* name;
    std::string content;
    std::optional<int64_t> offset;
    std::optional<int64_t> limit;
    int64_t lineLimit;
    Lines want;
    bool truncated;
  };
  // Truncated means that lines were left out at either end. Offset 2 on three lines reaches the
  // end but skips L1, so it counts as truncated, and so does an offset past the end. A limit that
  // fits exactly does not: two lines under a limit of 2 leave nothing unread.
  const Case cases[] = {
      {"no trailing newline", "x\ny\nz", {}, {}, 2000, {"L1: x", "L2: y", "L3: z"}, false},
      {"trailing newline", "x\ny\nz\n", {}, {}, 2000, {"L1: x", "L2: y", "L3: z"}, false},
      {"empty file", "", {}, {}, 2000, {}, false},
      {"a lone newline is one empty line", "\n", {}, {}, 2000, {"L1: "}, false},
      {"offset 2", "x\ny\nz\n", 2, {}, 2000, {"L2: y", "L3: z"}, true},
      {"offset 0 means 1", "x\ny\n", 0, {}, 2000, {"L1: x", "L2: y"}, false},
      {"negative offset means 1", "x\ny\n", -4, {}, 2000, {"L1: x", "L2: y"}, false},
      {"offset past the end", "x\ny\n", 9, {}, 2000, {}, true},
      {"line limit cuts", "x\ny\nz\n", {}, {}, 2, {"L1: x", "L2: y"}, true},
      {"line limit exactly fits", "x\ny\n", {}, {}, 2, {"L1: x", "L2: y"}, false},
      {"limit with offset", "a\nb\nc\nd\n", 2, 2, 2000, {"L2: b", "L3: c"}, true},
      {"limit 0 means the line limit", "a\nb\nc\n", {}, 0, 2, {"L1: a", "L2: b"}, true},
      {"CRLF", "a\r\nb\r\n", {}, {}, 2000, {"L1: a", "L2: b"}, false},
      {"lone CR stays", "a\rb\nc\r", {}, {}, 2000, {"L1: a\rb", "L2: c\r"}, false},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so the content must be in place before the read
    // below.
    FileEntry e = entry(tree.write("f.txt", c.content));
    e.offset = c.offset;
    e.limit = c.limit;
    FileResult r = read(e, c.lineLimit);
    ASSERT_TRUE(r.content.has_value()) << c.name;
    EXPECT_EQ(r.content->lines, c.want) << c.name;
    EXPECT_EQ(r.content->lineCount, static_cast<int64_t>(c.want.size())) << c.name;
    EXPECT_EQ(r.content->truncation.has_value(), c.truncated) << c.name;
    if (r.content->truncation) {
      EXPECT_TRUE(r.content->truncation->truncated);
    }
  }
}

// The entry's own limit wins over the call's: 5000 lines come back although the line limit is
// 2000. The file has 6000, so the result is still truncated.
TEST_F(ReadFilesTest, LimitMayExceedTheLineLimit) {
  FileEntry e = entry(tree.write("big.txt", numbered(1, 6000)));
  e.limit = 5000;
  FileResult r = read(e, 2000);
  ASSERT_TRUE(r.content.has_value());
  EXPECT_EQ(r.content->lineCount, 5000);
  EXPECT_EQ(r.content->lines.back(), "L5000: line5000");
  EXPECT_TRUE(r.content->truncation.has_value());
}

TEST_F(ReadFilesTest, RangeModeTable) {
  const std::string path = tree.write("f.txt", numbered(1, 50));
  struct Case {
    const char* name;
    std::vector<std::string> ranges;
    Lines want;
  };
  // Builds the expected output from line numbers: 2 becomes "L2: line2", matching what numbered
  // wrote.
  auto lines = [](std::initializer_list<int> numbers) {
    Lines out;
    for (int n : numbers) out.push_back("L" + std::to_string(n) + ": line" + std::to_string(n));
    return out;
  };
  // Ranges are answered in the order given and a line appears once, at its first request: after
  // "30-32" and "1-3", the range "2-5" adds just 4 and 5. "010" is decimal ten, not octal eight.
  // An empty expectation marks the case in which no range is valid and an error is due.
  const Case cases[] = {
      {"single lines and ranges", {"2", "4-5"}, lines({2, 4, 5})},
      {"malformed ones are skipped", {"abc", "2"}, lines({2})},
      {"given order, no repeats", {"30-32", "1-3", "2-5"}, lines({30, 31, 32, 1, 2, 3, 4, 5})},
      {"decimal with zeros, plus sign and spaces", {"010", "+3", " 6 - 7 "}, lines({10, 3, 6, 7})},
      {"past the end is absent", {"49-60", "70"}, lines({49, 50})},
      {"open or reversed are invalid", {"-5", "5-", "3-1", "1-2-3", "x-4"}, {}},
  };
  for (const auto& c : cases) {
    FileEntry e = entry(path);
    e.lineRanges = c.ranges;
    e.offset = 40;              // ignored in range mode
    FileResult r = read(e, 1);  // max_lines does not apply either
    if (c.want.empty()) {
      ASSERT_TRUE(r.error.has_value()) << c.name;
      // An error result has no content, so the checks below must not run for it.
      continue;
    }
    ASSERT_TRUE(r.content.has_value()) << c.name;
    EXPECT_EQ(r.content->lines, c.want) << c.name;
    EXPECT_EQ(r.content->lineCount, static_cast<int64_t>(c.want.size()));
    // Missing lines do not count as truncation here: "49-60" on a 50-line file yields 49 and 50
    // without a mark.
    EXPECT_FALSE(r.content->truncation.has_value()) << c.name;
  }
}

TEST_F(ReadFilesTest, NoValidRangeIsAValidationError) {
  FileEntry e = entry(tree.write("f.txt", "a\n"));
  // Three ways to be invalid: not a number, below the first line number 1, and reversed. The
  // message repeats the ranges as given, separated by spaces.
  e.lineRanges = std::vector<std::string>{"abc", "0", "5-3"};
  FileResult r = read(e);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "validation");
  EXPECT_EQ(r.error->message, "no valid line ranges in [abc 0 5-3]");
  // An empty list is streaming mode, not an error.
  e.lineRanges = std::vector<std::string>{};
  EXPECT_TRUE(read(e).content.has_value());
}

TEST_F(ReadFilesTest, RangesAreCappedPerRangeAndOverall) {
  // The file is longer than the cap, so the stop at 100000 comes from the cap and not from the end
  // of the file. The range asks for 200000.
  FileEntry e = entry(tree.write("big.txt", numbered(1, 150000)));
  e.lineRanges = std::vector<std::string>{"1-200000"};
  FileResult r = read(e);
  ASSERT_TRUE(r.content.has_value());
  EXPECT_EQ(r.content->lineCount, 100000);
  EXPECT_EQ(r.content->lines.back(), "L100000: line100000");

  // Far-away and overflowing numbers are fine: nothing past the end shows up.
  e.lineRanges = std::vector<std::string>{"9223372036854775000-9223372036854775807", "99999999999999999999", "5"};
  // The first range ends at the largest int64, where adding one would overflow, and the second
  // value does not fit in an int64 at all. Neither may spoil the valid "5" after them.
  r = read(e);
  ASSERT_TRUE(r.content.has_value());
  EXPECT_EQ(r.content->lines, Lines{"L5: line5"});
}

TEST_F(ReadFilesTest, LongLines) {
  // A line of exactly 2000 characters is the longest that stays whole. Longer ones are cut to 1997
  // characters plus "...", which makes 2000 again.
  const std::string exact(2000, 'a');
  const std::string longer(2500, 'b');
  const std::string huge = std::string(100000, 'c') + "\r";  // far past the stored limit and the buffer
  std::string accents;
  // The limit counts characters, not bytes. Each of these takes two bytes, so a cut by bytes would
  // keep too few of them and could split one in half.
  for (int i = 0; i < 2100; ++i) accents += "\xC3\xA9";  // 2100 characters, 4200 bytes
  FileEntry e = entry(tree.write("long.txt", exact + "\n" + longer + "\n" + huge + "\n" + accents + "\nend\n"));
  FileResult r = read(e);
  ASSERT_TRUE(r.content.has_value());
  ASSERT_EQ(r.content->lineCount, 5);
  EXPECT_EQ(r.content->lines[0], "L1: " + exact);
  EXPECT_EQ(r.content->lines[1], "L2: " + std::string(1997, 'b') + "...");
  EXPECT_EQ(r.content->lines[2], "L3: " + std::string(1997, 'c') + "...");
  std::string accentsCut;
  for (int i = 0; i < 1997; ++i) accentsCut += "\xC3\xA9";
  EXPECT_EQ(r.content->lines[3], "L4: " + accentsCut + "...");
  // The short last line shows that reading picks up again at the right place after the overlong
  // ones, with the numbering intact.
  EXPECT_EQ(r.content->lines[4], "L5: end");
}

TEST_F(ReadFilesTest, CutLinesHaveInvalidBytesReplaced) {
  std::string line = "\xff" + std::string(2500, 'x');
  FileResult r = read(entry(tree.write("bad.txt", line + "\nshort\xff\n")));
  ASSERT_TRUE(r.content.has_value());
  // The invalid byte turns into U+FFFD, three bytes that count as one character: 1 + 1996 + 3 for
  // the dots gives 2000.
  EXPECT_EQ(r.content->lines[0], "L1: \xEF\xBF\xBD" + std::string(1996, 'x') + "...");
  EXPECT_EQ(r.content->lines[1], "L2: short\xff");  // whole lines stay as they are
}

TEST_F(ReadFilesTest, BinaryProbeLooksAtTheFirst8192Bytes) {
  // The NUL is added as a counted string because a plain literal converted to std::string would
  // end at it.
  std::string early = "text" + std::string(1, '\0') + "more\n";
  // This NUL sits at offset 9000, behind the probed 8192 bytes, so the file passes as text.
  std::string late = std::string(9000, 'a') + std::string(1, '\0') + "\n";
  FileResult r = read(entry(tree.write("early.txt", early)));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "binary");
  EXPECT_EQ(r.error->message, "file is binary and cannot be read as text: " + tree.path("early.txt"));
  r = read(entry(tree.write("late.txt", late)));
  ASSERT_TRUE(r.content.has_value());
  EXPECT_EQ(r.content->lineCount, 1);
}

TEST_F(ReadFilesTest, Images) {
  std::string bytes = std::string("\x89PNG", 4) + std::string(1020, '\0');
  // The upper-case extension must still be recognised. The bytes hold NULs within the probed
  // range, so the image path has to be taken before the binary probe could refuse the file.
  FileResult r = read(entry(tree.write("photo.PNG", bytes)));
  ASSERT_TRUE(r.image.has_value());
  EXPECT_EQ(r.image->contentType, "image/png");
  EXPECT_EQ(r.image->size, 1024);
  EXPECT_EQ(base64::decode(r.image->base64), bytes);

  // SVG is text, yet it is returned as an image because of its extension.
  r = read(entry(tree.write("icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n")));
  ASSERT_TRUE(r.image.has_value());
  EXPECT_EQ(r.image->contentType, "image/svg+xml");

  std::string big = tree.write("big.png");
  // Growing the file by resizing gives it the size without writing the data. 6000000 bytes exceed
  // the cap of 5242880 shown in the message.
  std::filesystem::resize_file(big, 6 * 1000 * 1000);
  r = read(entry(big));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "too_large");
  EXPECT_EQ(r.error->message, "image file too large (6000000 bytes, max 5242880 bytes): " + big);

  std::string atCap = tree.write("cap.gif");
  // The cap is inclusive: a file of exactly that size is still returned.
  std::filesystem::resize_file(atCap, kImageSizeCap);
  r = read(entry(atCap));
  ASSERT_TRUE(r.image.has_value());
  EXPECT_EQ(r.image->size, kImageSizeCap);
}

TEST_F(ReadFilesTest, PerFileErrors) {
  tree.mkdir("dir");
  struct Case {
    std::string path;
    const char* code;
    std::string message;
  };
  // The relative paths fail before the file system matters, since neither file was created. A
  // missing parent directory gives the same error as a missing file, even with an image extension.
  const Case cases[] = {
      {"notes.txt", "validation", "path must be absolute: notes.txt"},
      {"./x", "validation", "path must be absolute: ./x"},
      {tree.path("missing.txt"), "not_found", "file not found: " + tree.path("missing.txt")},
      {tree.path("missing/deeper.png"), "not_found", "file not found: " + tree.path("missing/deeper.png")},
      {tree.path("dir"), "validation", "path is a directory, not a file: " + tree.path("dir")},
  };
  for (const auto& c : cases) {
    FileResult r = read(entry(c.path));
    ASSERT_TRUE(r.error.has_value()) << c.path;
    EXPECT_FALSE(r.content.has_value() || r.image.has_value());
    // An error still carries its path, so a caller can tell which file it belongs to.
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.error->code, c.code) << c.path;
    EXPECT_EQ(r.error->message, c.message);
  }
  tree.write("file.txt", "x");
  // Going below a regular file makes stat fail with ENOTDIR, which is reported as io with the
  // system's reason and not as not_found.
  FileResult r = read(entry(tree.path("file.txt/below")));
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "io");
  EXPECT_EQ(r.error->message, "cannot access file: " + tree.path("file.txt/below") + ": stat " +
                                  tree.path("file.txt/below") + ": not a directory");
}

TEST_F(ReadFilesTest, PermissionDeniedOnOpen) {
  std::string path = tree.write("secret.txt", "x\n");
  // stat needs access to the directories, not to the file, so the failure comes at open, as the
  // expected message says.
  std::filesystem::permissions(path, std::filesystem::perms::none);
  std::filesystem::permissions(tree.root(), std::filesystem::perms::all);
  const std::string want = "permission denied: " + path + ": open " + path + ": permission denied";
  // Returns a different number for each failed condition and 0 for success. Root could open the
  // file whatever its mode, so the check depends on running without that privilege.
  auto check = [&]() -> int {
    FileResult r = readFileEntry(Context::background(), entry(path), kDefaultLineLimit);
    if (!r.error) return 10;
    if (r.error->code != "permission") return 11;
    if (r.error->message != want) return 12;
    return 0;
  };
  fixture::expectUnprivileged(check);
}

TEST_F(ReadFilesTest, TildeIsExpandedAndReported) {
  const char* oldHome = std::getenv("HOME");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  std::string saved = oldHome ? oldHome : "";
  setenv("HOME", tree.root().c_str(), 1);
  tree.write("notes.txt", "hello\n");
  FileResult r = read(entry("~/notes.txt"));
  // HOME is put back before the first ASSERT. A failing ASSERT returns at once and would leave the
  // changed value to later tests in the process.
  if (oldHome) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  ASSERT_TRUE(r.content.has_value());
  // The result reports the expanded path, not the "~" form that was asked for.
  EXPECT_EQ(r.path, tree.path("notes.txt"));
  EXPECT_EQ(r.content->lines, Lines{"L1: hello"});
}

TEST_F(ReadFilesTest, HandlerKeepsInputOrderAcrossManyFiles) {
  ReadFilesInput in;
  for (int i = 0; i < 40; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    // Indexes 3, 13, 23 and 33 name files that do not exist, which gives the 4 failures and 36
    // successes in the message.
    in.files.push_back(entry(i % 10 == 3 ? tree.path("missing" + std::to_string(i)) : tree.write(name, name + "\n")));
  }
  auto outcome = readFiles(Context::background(), in);
  // Failures of single files do not fail the call; they show up in the results.
  ASSERT_FALSE(outcome.error.has_value());
  ASSERT_TRUE(outcome.output.has_value());
  EXPECT_EQ(outcome.output->message, "Read 40 files: 36 succeeded, 4 failed");
  ASSERT_EQ(outcome.output->results.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const auto& r = outcome.output->results[static_cast<size_t>(i)];
    // Slot i must answer input i, failures included, in whatever order the reads finish.
    EXPECT_EQ(r.path, in.files[static_cast<size_t>(i)].path);
    if (i % 10 == 3) {
      EXPECT_EQ(r.error->code, "not_found");
    } else {
      EXPECT_EQ(r.content->lines, Lines{"L1: f" + std::to_string(i) + ".txt"});
    }
  }
}

TEST_F(ReadFilesTest, CallLevelFailures) {
  // One input is carried through the steps below and changed on the way, so their order matters:
  // it starts without files, then gets one valid file.
  ReadFilesInput in;
  auto outcome = readFiles(Context::background(), in);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_FALSE(outcome.output.has_value());
  EXPECT_EQ(outcome.error->text(), "Validation error: at least one file must be specified");

  in.files.push_back(entry(tree.write("a.txt", "1\n2\n3\n")));
  for (int64_t bad : {0, -1}) {
    in.maxLines = bad;
    outcome = readFiles(Context::background(), in);
    ASSERT_TRUE(outcome.error.has_value());
    EXPECT_EQ(outcome.error->text(), "Validation error: max_lines must be at least 1");
  }
  in.maxLines = 5000000;  // lowered to the ceiling, not an error
  outcome = readFiles(Context::background(), in);
  ASSERT_TRUE(outcome.output.has_value());
  EXPECT_EQ(outcome.output->results[0].content->lineCount, 3);

  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  // With max_lines cleared the input is valid again, so cancellation is the only cause of failure
  // left.
  in.maxLines.reset();
  outcome = readFiles(cancelled, in);
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_FALSE(outcome.output.has_value());
  EXPECT_EQ(outcome.error->text(), "context canceled");
  // A single file read under a cancelled request reports the cancellation as an io error.
  FileResult r = readFileEntry(cancelled, in.files[0], kDefaultLineLimit);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->code, "io");
  EXPECT_EQ(r.error->message, "context canceled");
}

TEST_F(ReadFilesTest, ContentBlocks) {
  ReadFilesOutput out;
  FileResult text;
  text.path = "/a.txt";
  text.content = TextContent{{"L1: x", "L2: y"}, 2, std::nullopt};
  FileResult error;
  error.path = "/missing";
  error.error = ItemError{"not_found", "file not found: /missing"};
  FileResult image;
  image.path = "/p.png";
  image.image = ImageContent{"image/png", base64::encode("PNGDATA"), 7};
  // '@' is not in the base64 alphabet, so decoding stops at byte 0.
  FileResult broken;
  broken.path = "/b.png";
  broken.image = ImageContent{"image/png", "@@@@", 3};
  out.results = {text, error, image, broken};
  // Four results become five blocks: a good image gives a caption and an image block, while the
  // undecodable one gives a single error block and no caption. Text lines are joined by newlines
  // under a header with the path.
  Json blocks = buildReadFilesContent(out);
  Json want = Json::array({
      {{"type", "text"}, {"text", "--- /a.txt ---\nL1: x\nL2: y"}},
      {{"type", "text"}, {"text", "[Error] /missing: file not found: /missing"}},
      {{"type", "text"}, {"text", "Image: /p.png"}},
      {{"type", "image"}, {"data", base64::encode("PNGDATA")}, {"mimeType", "image/png"}},
      {{"type", "text"}, {"text", "[Error] /b.png: failed to decode image: illegal base64 data at input byte 0"}},
  });
  EXPECT_EQ(blocks, want);
}

TEST(ReadFilesRecordTest, JsonKeysSchemaAndRanges) {
  FileResult r;
  r.path = "/x";
  // The two unset fields must be absent from the JSON rather than null, as must the image and
  // error that the result does not have.
  r.content = TextContent{{"L1: a"}, 1, TruncationInfo{true, std::nullopt, std::nullopt}};
  EXPECT_EQ(
      record::toJson(r),
      Json::parse(R"({"path":"/x","content":{"lines":["L1: a"],"line_count":1,"truncation":{"truncated":true}}})"));

  // The JSON keys are in snake case while the fields are not: line_ranges fills lineRanges and
  // max_lines fills maxLines.
  auto decoded = record::fromJson<ReadFilesInput>(
      Json::parse(R"({"files":[{"path":"/a","line_ranges":["1-2"],"offset":3,"limit":4}],"max_lines":9})"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->files[0].path, "/a");
  EXPECT_EQ(decoded->files[0].lineRanges, std::vector<std::string>{"1-2"});
  EXPECT_EQ(decoded->files[0].offset, 3);
  EXPECT_EQ(decoded->files[0].limit, 4);
  EXPECT_EQ(decoded->maxLines, 9);

  Json input = record::schemaFor<ReadFilesInput>();
  // max_lines is optional and so is not listed as required; the same holds for all fields of a
  // file entry except path.
  EXPECT_EQ(input["required"], Json::array({"files"}));
  EXPECT_EQ(input["properties"]["files"]["items"]["required"], Json::array({"path"}));
  EXPECT_EQ(input["properties"]["files"]["description"], "Array of file entries to read. At least one required");
  EXPECT_TRUE(
      input["properties"]["files"]["items"]["properties"]["line_ranges"]["description"].get<std::string>().starts_with(
          "Line ranges to read (e.g. [\"1-10\", \"20\", \"30-40\"])."));
  Json output = record::schemaFor<ReadFilesOutput>();
  EXPECT_EQ(output["required"], Json::array({"message", "results"}));
  Json result = output["properties"]["results"]["items"];
  // Content, image and error are optional in the schema because a result carries just the one that
  // applies.
  EXPECT_EQ(result["required"], Json::array({"path"}));
  EXPECT_EQ(result["properties"]["image"]["required"], Json::array({"content_type", "base64", "size"}));
  EXPECT_EQ(result["properties"]["content"]["required"], Json::array({"lines", "line_count"}));

  const RangeMap& ranges = readFilesRanges();
  EXPECT_EQ(ranges.at("max_lines").minimum, 1);
  // This is the ceiling to which an oversized max_lines is lowered, so 5000000 is accepted by the
  // call although it lies above the maximum.
  EXPECT_EQ(ranges.at("max_lines").maximum, 1000000);
  EXPECT_EQ(ranges.at("files").minItems, 1);
  EXPECT_TRUE(kReadFilesDescription.starts_with("Read one or more text and source code files"));
}

}  // namespace
}  // namespace quenra::files

namespace quenra::files {
namespace {

// Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. The
// read must therefore neither wait at open nor wait for data.
TEST(ReadFilesSpecialFilesTest, AFifoWithoutWriterDoesNotHangTheCall) {
  fixture::TempTree tree;
  std::string fifo = tree.path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  FileResult r = readFileEntry(Context::background(), entry(fifo), kDefaultLineLimit);
  // It cannot be rewound after the binary probe, which is the error it gets, at once.
  ASSERT_TRUE(r.error.has_value());
  // Pipes cannot seek, so the system answers with ESPIPE, the "illegal seek" in the message.
  EXPECT_EQ(r.error->code, "io");
  EXPECT_EQ(r.error->message, "cannot seek file: " + fifo + ": seek " + fifo + ": illegal seek");
}

}  // namespace
}  // namespace quenra::files
