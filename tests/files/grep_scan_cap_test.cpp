// The scan cap as the three search tools report it, on one tree just past the cap.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "core/format.h"
#include "files/glob_files.h"
#include "files/grep_files.h"
#include "files/list_dir.h"
#include "fixture.h"

namespace quenra::files {
namespace {

// Shares one tree among all tests of the suite, because creating more than 100000 files for each
// would be slow. The tests must therefore leave the tree unchanged.
class ScanCapTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = std::make_unique<fixture::TempTree>();
    for (int dir = 0; dir < 100; ++dir) tree_->mkdir(strprintf("d%02d", dir));
    // The bound is inclusive, so there is one file more than the cap allows, spread over the 100
    // directories by i % 100: file 205 goes to d05.
    for (size_t i = 0; i <= kScanCap; ++i) {
      const std::string path = tree_->path(strprintf("d%02zu/f%06zu.txt", i % 100, i));
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
  // Removes the tree as soon as the suite ends instead of leaving it to the destruction of static
  // objects.
  static void TearDownTestSuite() { tree_.reset(); }
  static std::unique_ptr<fixture::TempTree> tree_;
};
std::unique_ptr<fixture::TempTree> ScanCapTest::tree_;

const std::string kCapNote = " (directory scan capped at 100000 entries; results incomplete)";

TEST_F(ScanCapTest, ListDir) {
  // With room for every entry in the reply; the reply budget's own cut is tested on its own.
  auto outcome = listDir(Context::background(), {tree_->root(), 100000, 20, std::nullopt}, SIZE_MAX);
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.output->count, 100000);
  EXPECT_EQ(outcome.output->entries.size(), 100000u);
  EXPECT_EQ(outcome.output->message, "Found 100000 entries in " + tree_->root() + kCapNote);
  ASSERT_TRUE(outcome.output->truncation);
  EXPECT_TRUE(outcome.output->truncation->truncated);
  EXPECT_FALSE(outcome.output->truncation->totalCount);

  // Without a limit the reply is cut at 500, and both notes appear, the limit's before the cap's.
  // The total stays unset because the scan itself was incomplete.
  auto cut = listDir(Context::background(), {tree_->root(), std::nullopt, 20, std::nullopt});
  ASSERT_FALSE(cut.error);
  EXPECT_EQ(cut.output->message, "Found 100000 entries in " + tree_->root() + " (truncated at 500)" + kCapNote);
  EXPECT_FALSE(cut.output->truncation->totalCount);
}

TEST_F(ScanCapTest, GlobFiles) {
  auto outcome = globFiles(Context::background(), {"**/*.txt", tree_->root(), std::nullopt, std::nullopt});
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.output->fileCount, 100);
  // The message counts what the capped scan found, while fileCount counts only the 100 files
  // returned.
  EXPECT_EQ(outcome.output->message,
            "Found 100000 files matching \"**/*.txt\" in " + tree_->root() + " (returning 100, truncated)" + kCapNote);
  ASSERT_TRUE(outcome.output->truncation);
  EXPECT_FALSE(outcome.output->truncation->totalCount);
}

TEST_F(ScanCapTest, GrepFilesCapsBeforeTheIncludeFilter) {
  // No file fits "*.none", yet the cap note must appear: files count towards the cap before the
  // include is applied.
  auto outcome = grepFiles(Context::background(), {"x", tree_->root(), "*.none", std::nullopt, std::nullopt});
  ASSERT_FALSE(outcome.error);
  EXPECT_EQ(outcome.output->fileCount, 0);
  EXPECT_EQ(outcome.output->message, "Found 0 files matching pattern \"x\"" + kCapNote);
  ASSERT_TRUE(outcome.output->truncation);
  EXPECT_TRUE(outcome.output->truncation->truncated);
  EXPECT_FALSE(outcome.output->truncation->totalCount);
}

}  // namespace
}  // namespace quenra::files
