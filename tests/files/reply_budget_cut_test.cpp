// The file tools that can shorten their output cut it to fit the reply budget and say so through
// their truncation fields. Each test measures the reply the result really makes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"
#include "core/record.h"
#include "core/reply_budget.h"
#include "files/fixture.h"
#include "files/glob_files.h"
#include "files/grep_files.h"
#include "files/list_dir.h"
#include "files/read_files.h"

namespace quenra::files {
namespace {

using fixture::TempTree;

// This is the budget the tests hand to the tools themselves: 65536 bytes. Each tree below holds
// more text than that, so a result that comes back whole means the tool did not cut.
constexpr size_t kBudget = 64 * 1024;
// Messages, counts and truncation records come on top of what is cut to the budget.
constexpr size_t kFixedFieldsAllowance = 4 * 1024;

// What a result of a tool that gets the JSON text as its content item costs.
template <class Out>
size_t replyCost(const Out& out) {
  // The cost is taken from the dumped record, not from counts the tool reports, so a tool that
  // misjudges its own output is caught here.
  return replyCostOfJson(dumpJson(record::toJson(out)));
}

// read_files' reply: the structured result and its own content items.
size_t readFilesReplyBytes(const ReadFilesOutput& out) {
  // Both parts are dumped because escaping adds to the size: a quote or backslash in a file's line
  // takes at least two bytes in JSON.
  return dumpJson(record::toJson(out)).size() + dumpJson(buildReadFilesContent(out)).size();
}

// The budget is spent file by file in input order. The first file alone is over 100 KB and uses it
// up, so the second file and even the five bytes of small.txt come back with no lines.
TEST(ReplyBudgetCutTest, ReadFilesCutsLinesInInputOrder) {
  TempTree tree;
  std::string body;
  for (int i = 0; i < 3000; ++i) body += "line \"" + std::to_string(i) + "\" with \\ escapes and padding text\n";
  const std::string first = tree.write("first.txt", body);
  const std::string second = tree.write("second.txt", body);
  const std::string small = tree.write("small.txt", "tiny\n");
  ReadFilesInput in;
  in.files = {{first, {}, {}, {}}, {second, {}, {}, {}}, {tree.path("missing"), {}, {}, {}}, {small, {}, {}, {}}};
  // Far above the 3000 lines of a file, so that only the byte budget can cause the cut.
  in.maxLines = 1000000;
  auto outcome = readFiles(Context::background(), in, kBudget);
  ASSERT_TRUE(outcome.output);
  const ReadFilesOutput& out = *outcome.output;

  EXPECT_LE(readFilesReplyBytes(out), kBudget + kFixedFieldsAllowance);
  EXPECT_GE(readFilesReplyBytes(out), kBudget / 2);  // cut where the budget ends, not long before
  const TextContent& cut = *out.results[0].content;
  EXPECT_GT(cut.lineCount, 0);
  EXPECT_LT(cut.lineCount, 3000);
  // lineCount counts the lines kept in the result, not the lines of the file.
  EXPECT_EQ(cut.lineCount, static_cast<int64_t>(cut.lines.size()));
  ASSERT_TRUE(cut.truncation);
  // The last line must be whole, so the cut falls between lines. Labels start at 1 and the body's
  // numbers at 0: with 700 lines kept, the last is L700 and contains "699".
  EXPECT_EQ(cut.lines.back(), "L" + std::to_string(cut.lineCount) + ": " + "line \"" +
                                  std::to_string(cut.lineCount - 1) + "\" with \\ escapes and padding text");
  // Nothing after the cut is shown; errors still are, and the call still counts what succeeded.
  EXPECT_EQ(out.results[1].content->lineCount, 0);
  // A file left without lines is still a success with a truncation record, which is why the
  // message counts three successes.
  EXPECT_TRUE(out.results[1].content->truncation);
  EXPECT_EQ(out.results[2].error->code, "not_found");
  EXPECT_EQ(out.results[3].content->lineCount, 0);
  // A match at position 0 is a prefix test; the number of bytes that follows is left open.
  EXPECT_EQ(out.message.rfind("Read 4 files: 3 succeeded, 1 failed (cut to fit the reply size limit of ", 0), 0u)
      << out.message;

  // Within the budget nothing changes.
  auto whole = readFiles(Context::background(), in, 64 * 1024 * 1024);
  ASSERT_TRUE(whole.output);
  EXPECT_EQ(whole.output->results[0].content->lineCount, 3000);
  EXPECT_FALSE(whole.output->results[0].content->truncation);
  EXPECT_EQ(whole.output->message, "Read 4 files: 3 succeeded, 1 failed");
}

// Text can be cut between lines but an image cannot be shortened, so the image that no longer fits
// becomes an error for its entry while the call succeeds.
TEST(ReplyBudgetCutTest, ReadFilesRangesAndImagesThatDoNotFit) {
  TempTree tree;
  std::string body;
  for (int i = 1; i <= 4000; ++i) body += std::string(40, 'r') + std::to_string(i) + "\n";
  const std::string text = tree.write("ranges.txt", body);
  const std::string image = tree.write("big.png", std::string(40 * 1024, 'p'));
  ReadFilesInput in;
  in.files = {{text, std::vector<std::string>{"3000-3005", "1-4000"}, {}, {}}, {image, {}, {}, {}}};
  auto outcome = readFiles(Context::background(), in, kBudget);
  ASSERT_TRUE(outcome.output);
  const ReadFilesOutput& out = *outcome.output;
  EXPECT_LE(readFilesReplyBytes(out), kBudget + kFixedFieldsAllowance);
  const TextContent& lines = *out.results[0].content;
  // Index 6 is read below. The range 3000-3005 gives six lines, at indexes 0 to 5, so index 6 is
  // the first line of the second range.
  ASSERT_GE(lines.lines.size(), 7u);
  EXPECT_EQ(lines.lines[0], "L3000: " + std::string(40, 'r') + "3000");  // the ranges' order is kept
  EXPECT_EQ(lines.lines[6], "L1: " + std::string(40, 'r') + "1");
  EXPECT_LT(lines.lineCount, 4000);
  EXPECT_TRUE(lines.truncation);
  ASSERT_TRUE(out.results[1].error);
  EXPECT_EQ(out.results[1].error->code, "too_large");
  EXPECT_NE(out.results[1].error->message.find("does not fit in one reply"), std::string::npos);
}

// The names alone come to about 190 KB, roughly three times the budget. The limits given in the
// inputs, 100000, 10000 and 2000, are all above 1500, so none of them explains a shorter list.
TEST(ReplyBudgetCutTest, ListDirGlobAndGrepCutTheirLists) {
  TempTree tree;
  const std::string longName(120, 'n');
  for (int i = 0; i < 1500; ++i) tree.write("d/" + longName + std::to_string(i) + ".txt", "needle\n");

  auto listed = listDir(Context::background(), {tree.path("d"), 100000, 0, std::nullopt}, kBudget);
  ASSERT_FALSE(listed.error);
  EXPECT_LE(replyCost(*listed.output), kBudget + kFixedFieldsAllowance);
  EXPECT_GE(replyCost(*listed.output), kBudget / 2);
  const auto shown = static_cast<int64_t>(listed.output->entries.size());
  EXPECT_LT(shown, 1500);
  // The count stays the number found while the entries are cut, so the two differ here.
  EXPECT_EQ(listed.output->count, 1500);
  ASSERT_TRUE(listed.output->truncation);
  EXPECT_EQ(listed.output->truncation->totalCount, 1500);
  // The limit named in the message is replyBudgetBytes(), not the kBudget passed to the call.
  EXPECT_EQ(listed.output->message, "Found 1500 entries in " + tree.path("d") + " (truncated at " +
                                        std::to_string(shown) + ") (cut to fit the reply size limit of " +
                                        std::to_string(replyBudgetBytes()) + " bytes)");

  auto globbed = globFiles(Context::background(), {"*.txt", tree.path("d"), 10000, std::nullopt}, kBudget);
  ASSERT_FALSE(globbed.error);
  EXPECT_LE(replyCost(*globbed.output), kBudget + kFixedFieldsAllowance);
  // Here fileCount is the number of files returned; the number found stands in the truncation
  // record.
  EXPECT_LT(globbed.output->fileCount, 1500);
  EXPECT_EQ(globbed.output->truncation->totalCount, 1500);
  EXPECT_NE(globbed.output->message.find("(returning " + std::to_string(globbed.output->fileCount) + ", truncated)"),
            std::string::npos);

  GrepSearchSettings settings;
  // grepFiles takes its budget from the settings, not as an argument of its own.
  settings.replyBudget = kBudget;
  auto grepped =
      grepFiles(Context::background(), {"needle", tree.path("d"), std::nullopt, 2000, std::nullopt}, settings);
  ASSERT_FALSE(grepped.error);
  EXPECT_LE(replyCost(*grepped.output), kBudget + kFixedFieldsAllowance);
  EXPECT_LT(grepped.output->fileCount, 1500);
  ASSERT_TRUE(grepped.output->truncation);
  // Unlike the other two tools, a cut grep result leaves the total unset.
  EXPECT_FALSE(grepped.output->truncation->totalCount);
  EXPECT_NE(grepped.output->message.find("(cut to fit the reply size limit of "), std::string::npos);
}

}  // namespace
}  // namespace quenra::files
