/*
 * Exercises the one-shot output helpers: cutting a text at its head, tail or middle, saving the
 * full text under HOME, and deleting expired files. The processLargeOutput variants join the first
 * two steps, returning a cut text together with the path of the complete copy. Text within the
 * limit is returned unchanged and creates no file. A failed save gives an empty path but the cut
 * still happens, whereas a failed cleanup is reported as an error.
 */
#include "exec/output_files.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "exec/test_support.h"

namespace quenra::exec {
namespace {

namespace fs = std::filesystem;
using quenra::testing::ScopedEnv;
using quenra::testing::TempDir;


const std::string kEuro = "\xE2\x82\xAC";  // three bytes

TEST(Truncate, TailAndHeadCutsRespectCharacters) {
  struct Case {
    const char* name;
    std::string text;
    size_t max;
    std::string tail;
    std::string head;
  };
  // Limits count bytes, not characters. In the fourth row the last 10 of 12 bytes begin with the
  // third byte of the euro sign, which is dropped, so the tail keeps 9 bytes; the head holds the
  // 3-byte sign and 7 digits.
  const Case cases[] = {
      {"fits", "hello", 5, "hello", "hello"},
      {"ascii", "hello world", 5, "[truncated]...\nworld", "hello\n...[truncated]"},
      // bytes 9 to 11 are one character: the head keeps 9 bytes, the tail starts after it
      {"char at the head cut", "123456789" + kEuro, 10, "[truncated]...\n3456789" + kEuro, "123456789\n...[truncated]"},
      {"char at the tail cut", kEuro + "123456789", 10, "[truncated]...\n123456789", kEuro + "1234567\n...[truncated]"},
      {"char fits", kEuro + "ab", 4, "[truncated]...\nab", kEuro + "a\n...[truncated]"},
  };
  for (const auto& c : cases) {
    auto [tail, tailCut] = truncateToTail(c.text, c.max);
    auto [head, headCut] = truncateToHead(c.text, c.max);
    EXPECT_EQ(tail, c.tail) << c.name;
    EXPECT_EQ(head, c.head) << c.name;
    // The flag follows the input size alone: text exactly at the limit is not cut.
    EXPECT_EQ(tailCut, c.text.size() > c.max) << c.name;
    EXPECT_EQ(headCut, c.text.size() > c.max) << c.name;
  }
}

class SpillTest : public ::testing::Test {
 protected:
  TempDir home;
  ScopedEnv homeEnv{"HOME", home.path().c_str()};
  std::string dir() const { return home.path() + "/.quenra/output"; }
  // Counts directory entries of any kind; a directory that cannot be opened counts as zero, so
  // tests can assert that nothing was saved.
  size_t fileCount() const {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(dir(), ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};

TEST_F(SpillTest, SaveToOutputFileWritesAPrivateFile) {
  std::string path = saveToOutputFile("full text", "docs", "md");
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(fs::path(path).parent_path().string(), dir());
  EXPECT_EQ(fs::path(path).filename().string().rfind("docs_", 0), 0u);
  EXPECT_EQ(fs::path(path).extension().string(), ".md");
  EXPECT_EQ(testing::readFile(path), "full text");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // names differ from call to call
  EXPECT_NE(saveToOutputFile("x", "docs", "md"), path);
}

TEST_F(SpillTest, SaveToOutputFileFailsQuietly) {
  std::ofstream(home.path() + "/.quenra") << "a file where the directory should be";
  EXPECT_EQ(saveToOutputFile("text", "stdout", "txt"), "");
  // The second failure has another cause: with HOME unset there is no place to derive the
  // directory from.
  ScopedEnv noHome("HOME", nullptr);
  EXPECT_EQ(saveToOutputFile("text", "stdout", "txt"), "");
}

TEST_F(SpillTest, OneShotStepsSaveTheWholeText) {
  std::string text = "0123456789abcdefghij";
  struct Case {
    const char* name;
    CaptureResult result;
    std::string want;
  };
  // The helpers run while the table is being built, so the files are already written when the loop
  // starts. Head and tail limits are separate: 3 and 4 bytes are kept of 20.
  const Case cases[] = {
      {"tail", processLargeOutput(text, "web", 5), "[truncated]...\nfghij"},
      {"head", processLargeOutputHead(text, "web", 5), "01234\n...[truncated]"},
      {"head and tail", processLargeOutputHeadTail(text, "web", 3, 4), "012\n...[middle truncated]...\nghij"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.result.text, c.want) << c.name;
    EXPECT_TRUE(c.result.truncated) << c.name;
    ASSERT_FALSE(c.result.savedPath.empty()) << c.name;
    EXPECT_EQ(testing::readFile(c.result.savedPath), text) << c.name;
  }
}

TEST_F(SpillTest, OneShotStepsLeaveShortTextAlone) {
  std::string text(128 * 1024, 'x');
  // Every call sits exactly at its limit. For the last one the limit is the sum of both parts, 96
  // KiB + 32 KiB = 128 KiB, so nothing lies between them to remove.
  const CaptureResult results[] = {
      processLargeOutput(text, "p", text.size()),
      processLargeOutputHead(text, "p", text.size()),
      processLargeOutputHeadTail(text, "p", 96 * 1024, 32 * 1024),
  };
  for (const auto& r : results) {
    EXPECT_EQ(r.text, text);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.savedPath, "");
  }
  EXPECT_EQ(fileCount(), 0u);
}

TEST_F(SpillTest, HeadTailCutsOnCharacterBoundaries) {
  std::string text = "ab" + kEuro + std::string(20, '-') + kEuro + "yz";
  // The 3-byte head ends inside the first euro sign and shrinks to ab; the 4-byte tail starts
  // inside the second one and shrinks to yz. Both partial characters go into the removed middle.
  CaptureResult r = processLargeOutputHeadTail(text, "p", 3, 4);
  EXPECT_EQ(r.text, "ab\n...[middle truncated]...\nyz");
  EXPECT_TRUE(r.truncated);
}

TEST_F(SpillTest, FailedSaveStillCuts) {
  std::ofstream(home.path() + "/.quenra") << "x";
  CaptureResult r = processLargeOutput("0123456789", "p", 4);
  EXPECT_EQ(r.text, "[truncated]...\n6789");
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.savedPath, "");
}

// Backdates a file by the given age. The stream is a temporary that closes at the end of its
// statement, so the later time change is not overwritten by the write.
void touch(const std::string& path, std::chrono::hours age) {
  std::ofstream(path) << "x";
  fs::last_write_time(path, fs::file_time_type::clock::now() - age);
}

TEST_F(SpillTest, CleanupRemovesOnlyExpiredFiles) {
  using std::chrono::hours;
  fs::create_directories(dir() + "/keep-dir");
  touch(dir() + "/stdout_1.txt", hours(8 * 24));
  touch(dir() + "/stdout_2.txt", hours(6 * 24));
  touch(dir() + "/stderr_3.txt", hours(30 * 24));
  touch(dir() + "/keep-dir/old.txt", hours(30 * 24));
  // Must follow the creation of old.txt, since adding an entry renews the directory's own
  // modification time. The directory then looks expired too and still has to survive.
  fs::last_write_time(dir() + "/keep-dir", fs::file_time_type::clock::now() - hours(30 * 24));

  auto removed = cleanupOutputDir(hours(7 * 24));
  ASSERT_TRUE(removed) << removed.error().text();
  // With a limit of 7 days the files aged 8 and 30 days go and the one aged 6 days stays. The
  // nested old file is not counted because the cleanup does not descend.
  EXPECT_EQ(*removed, 2);
  EXPECT_FALSE(fs::exists(dir() + "/stdout_1.txt"));
  EXPECT_FALSE(fs::exists(dir() + "/stderr_3.txt"));
  EXPECT_TRUE(fs::exists(dir() + "/stdout_2.txt"));
  EXPECT_TRUE(fs::exists(dir() + "/keep-dir/old.txt"));

  auto again = cleanupOutputDir(hours(7 * 24));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST_F(SpillTest, CleanupWithoutDirectoryOrHome) {
  auto none = cleanupOutputDir(std::chrono::hours(1));
  ASSERT_TRUE(none);
  // A directory that was never created is a success with nothing removed; a blocked path or an
  // unknown home below is an error.
  EXPECT_EQ(*none, 0);

  std::ofstream(home.path() + "/.quenra") << "x";
  EXPECT_FALSE(cleanupOutputDir(std::chrono::hours(1)));

  ScopedEnv noHome("HOME", nullptr);
  EXPECT_FALSE(cleanupOutputDir(std::chrono::hours(1)));
}

}  // namespace
}  // namespace quenra::exec
