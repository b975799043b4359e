// Paths and times that once made the file tools act on the wrong file, hang, or report wrong times.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "files/fixture.h"
#include "files/glob_files.h"
#include "files/grep_files.h"
#include "files/list_dir.h"
#include "files/read_files.h"
#include "files/walk.h"

namespace quenra::files {
namespace {

namespace fs = std::filesystem;
using fixture::TempTree;

const std::string kNul("\0", 1);

// The system reads a path only up to its first NUL, so "/x/dir\0/etc" would list "/x/dir".
TEST(NulInPathTest, EveryFileToolRefusesIt) {
  TempTree tree;
  tree.write("dir/a.txt", "needle\n");
  const std::string dir = tree.path("dir");
  const std::string withNul = dir + kNul + "/etc";
  const std::string text = "Validation error: path must not contain a NUL character: \"" + dir + "\\x00/etc\"";

  auto listed = listDir(Context::background(), {withNul, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(listed.error);
  EXPECT_EQ(listed.error->text(), text);
  auto globbed = globFiles(Context::background(), {"*", withNul, std::nullopt, std::nullopt});
  ASSERT_TRUE(globbed.error);
  EXPECT_EQ(globbed.error->text(), text);
  auto grepped = grepFiles(Context::background(), {"needle", withNul, std::nullopt, std::nullopt, std::nullopt});
  ASSERT_TRUE(grepped.error);
  EXPECT_EQ(grepped.error->text(), text);

  const std::string file = tree.path("dir/a.txt");
  auto read = readFiles(Context::background(), {{{file + kNul + ".bak", {}, {}, {}}, {file, {}, {}, {}}}, {}});
  ASSERT_TRUE(read.output);
  ASSERT_TRUE(read.output->results[0].error);
  EXPECT_EQ(read.output->results[0].error->code, "validation");
  EXPECT_EQ(read.output->results[0].error->message,
            "path must not contain a NUL character: \"" + file + "\\x00.bak\"");
  EXPECT_TRUE(read.output->results[1].content);
}

// A directory chain deeper than the pattern's "**" count: each "**" could take any number of its
// levels, and trying the combinations one after another never ends.
TEST(DoubleStarTest, ManyDoubleStarsOnADeepTreeFromAGitignoreAndAGlob) {
  TempTree tree;
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "d" + std::to_string(i % 3) + "/";
  tree.write(deep + "keep.txt");
  tree.write(deep + "zzz");
  tree.write("zzz");
  tree.mkdir(".git");
  const std::string pattern = "**/**/**/**/**/**/**/**/**/**/zzz";
  tree.write(".gitignore", pattern + "\n");

  WalkOptions options;
  options.helperThreads = 0;
  auto walked = walkFiles(tree.root(), options);
  ASSERT_TRUE(walked);
  std::vector<std::string> names;
  for (const auto& info : *walked) names.push_back(info.name);
  EXPECT_EQ(names, std::vector<std::string>{"keep.txt"});

  fs::remove(tree.path(".gitignore"));
  auto globbed = globFiles(Context::background(), {pattern, tree.root(), std::nullopt, std::nullopt});
  ASSERT_FALSE(globbed.error) << globbed.error->text();
  EXPECT_EQ(globbed.output->fileCount, 2);
}

class UtcZone {
 public:
  UtcZone() {
    if (const char* tz = std::getenv("TZ")) previous_ = tz;
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  ~UtcZone() {
    if (previous_) {
      ::setenv("TZ", previous_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

// Sets the file's modification time; false when the file system cannot hold it.
bool setModTime(const std::string& path, int64_t seconds) {
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec == seconds;
}

// A nanosecond clock counts only from 1678 to 2262; times outside used to wrap around, which
// showed wrong dates and sorted files in the wrong order.
TEST(FarTimesTest, ListedAndSortedAsTheyAre) {
  UtcZone utc;
  // ext4 keeps times from 1901 to 2446; tmpfs, where there is one, any 64-bit time.
  const char* shm = "/dev/shm";
  std::optional<TempTree> tmpfsTree;
  std::string root;
  if (::access(shm, W_OK) == 0) {
    ::setenv("TMPDIR", shm, 1);
    tmpfsTree.emplace();
    ::unsetenv("TMPDIR");
    root = tmpfsTree->root();
  }
  TempTree diskTree;
  if (root.empty()) root = diskTree.root();

  struct Case {
    const char* name;
    int64_t seconds;
    const char* modified;
  };
  const Case cases[] = {
      {"y2400.txt", 13569465600, "2400-01-01T00:00:00Z"},
      {"y2030.txt", 1893456000, "2030-01-01T00:00:00Z"},
      {"y1960.txt", -315619200, "1960-01-01T00:00:00Z"},
      {"y1600.txt", -11676096000, "1600-01-01T00:00:00Z"},
      {"y9999.txt", 253402300799, "9999-12-31T23:59:59Z"},
  };
  std::vector<std::string> expectedOrder;
  std::map<std::string, std::string> expectedTimes;
  for (const auto& c : cases) {
    const std::string path = root + "/" + c.name;
    { std::ofstream(path) << "x"; }
    if (!setModTime(path, c.seconds)) {
      fs::remove(path);
      continue;  // beyond this file system
    }
    expectedTimes[c.name] = c.modified;
  }
  ASSERT_TRUE(expectedTimes.contains("y2400.txt")) << "the file system holds no time after 2262";
  for (const auto& c : cases) {
    if (expectedTimes.contains(c.name)) expectedOrder.push_back(root + "/" + c.name);
  }
  std::sort(expectedOrder.begin(), expectedOrder.end(), [&](const std::string& a, const std::string& b) {
    auto secondsOf = [&](const std::string& p) {
      for (const auto& c : cases) {
        if (p.ends_with(c.name)) return c.seconds;
      }
      return int64_t{0};
    };
    return secondsOf(a) > secondsOf(b);
  });

  auto listed = listDir(Context::background(), {root, std::nullopt, 0, std::nullopt});
  ASSERT_FALSE(listed.error);
  for (const auto& entry : listed.output->entries) EXPECT_EQ(entry.modified, expectedTimes[entry.name]) << entry.name;
  auto globbed = globFiles(Context::background(), {"*.txt", root, std::nullopt, std::nullopt});
  ASSERT_FALSE(globbed.error);
  EXPECT_EQ(globbed.output->files, expectedOrder);
}

}  // namespace
}  // namespace quenra::files
