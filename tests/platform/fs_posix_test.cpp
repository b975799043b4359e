/*
 * Checks DirectoryReader on a very large and on an empty directory, and usableCores under a
 * changed CPU affinity. The listing tests build real files in a temporary directory, read them
 * through the reader, and sort both sides because the kernel promises no order. Types come from
 * the entry itself and from lstatEntry, which must agree where the entry knows its type.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/cpu.h"
#include "platform/fs.h"

namespace quenra::platform {
namespace {

namespace fs = std::filesystem;

class ListingDir {
 public:
  ListingDir() {
    std::string pattern = (fs::temp_directory_path() / "quenra-fs-XXXXXX").string();
    // mkdtemp replaces the X characters in the string itself, so the pattern holds the real
    // directory name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~ListingDir() { fs::remove_all(root_); }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Enough long names that the listing takes several reads from the kernel.
TEST(DirectoryReaderTest, ListsEveryEntryOfALargeDirectoryWithItsType) {
  ListingDir dir;
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    // Names are 67 to 70 characters long, so 1500 of them make roughly 104 kB before any record
    // overhead.
    std::string name = "file-" + std::to_string(i) + "-" + std::string(60, 'x');
    std::ofstream(dir.path(name)) << i;
    want.push_back(name);
  }
  fs::create_directory(dir.path("sub"));
  // No file is called just "file-0", so the link points nowhere. Asking for its type works only if
  // the link is not followed.
  fs::create_symlink("file-0", dir.path("link"));
  want.push_back("link");
  want.push_back("sub");
  std::sort(want.begin(), want.end());

  auto reader = DirectoryReader::open(dir.root());
  ASSERT_TRUE(reader) << reader.error().text;
  std::vector<DirEntry> entries;
  EXPECT_EQ(reader->readAll(entries), std::nullopt);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  std::vector<std::string> names;
  for (const DirEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, want);
  for (const DirEntry& e : entries) {
    // Unknown is allowed where the file system does not say; then lstatEntry does.
    auto stat = reader->lstatEntry(e, dir.path(e.name));
    ASSERT_TRUE(stat) << stat.error().text;
    EntryType type = EntryType::File;
    if (e.name == "sub") type = EntryType::Directory;
    if (e.name == "link") type = EntryType::Symlink;
    EXPECT_EQ(stat->type, type) << e.name;
    if (e.type != EntryType::Unknown) {
      EXPECT_EQ(e.type, type) << e.name;
    }
  }
}

TEST(DirectoryReaderTest, AnEmptyDirectoryListsNothing) {
  ListingDir dir;
  auto reader = DirectoryReader::open(dir.root());
  ASSERT_TRUE(reader) << reader.error().text;
  std::vector<DirEntry> entries;
  EXPECT_EQ(reader->readAll(entries), std::nullopt);
  EXPECT_TRUE(entries.empty());
}

#if defined(__linux__)
TEST(UsableCoresTest, FollowsTheAffinity) {
  EXPECT_GE(usableCores(), 1u);
  size_t pinned = 0;
  // The affinity is changed on a thread of its own, since the call with 0 affects the calling
  // thread; the test's main thread keeps its CPUs.
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<int>(sched_getcpu()), &one);
    // If the affinity cannot be set, pinned stays 0 and the check below fails.
    if (sched_setaffinity(0, sizeof one, &one) == 0) pinned = usableCores();
  }).join();
  EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
}  // namespace quenra::platform
