/*
 * Tests the two halves of a content search: the walk that delivers files and the search that keeps
 * the newest matches. The first test compares what the walk's callback receives with the list the
 * walk returns. The second offers hand-built entries to a search, calls finish and compares the
 * files kept under different worker counts. Walk order matters to both, since it breaks ties
 * between equal times.
 */
#include "files/grep_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/format.h"
#include "fixture.h"

namespace quenra::files {
namespace {

// The search relies on the walk handing over every collected entry, in walk order, as it goes.
TEST(GrepSearchTest, WalkOffersEntriesInWalkOrder) {
  fixture::TempTree tree;
  for (int i = 0; i < 500; ++i) tree.write(strprintf("d%d/s%d/f%d.txt", i % 7, i % 3, i));
  for (int helpers : {0, 4}) {
    std::vector<std::string> offered;
    WalkOptions options;
    options.helperThreads = helpers;
    options.onEntry = [&](const FileInfo& file) { offered.push_back(file.path); };
    std::vector<std::string> unkept;
    WalkOptions sink = options;
    // Without kept entries the returned list is empty, yet the callback must still see the same
    // paths.
    sink.keepEntries = false;
    sink.onEntry = [&](const FileInfo& file) { unkept.push_back(file.path); };
    auto none = walkFiles(tree.root(), sink);
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
    auto walked = walkFiles(tree.root(), options);
    ASSERT_TRUE(walked.has_value());
    std::vector<std::string> paths;
    for (const FileInfo& f : *walked) paths.push_back(f.path);
    EXPECT_EQ(offered, paths);
    EXPECT_EQ(unkept, paths);
  }
}

TEST(GrepSearchTest, KeepsTheNewestMatchesWhateverTheWorkers) {
  fixture::TempTree tree;
  std::vector<FileInfo> walked;
  for (int i = 0; i < 400; ++i) {
    const std::string name = strprintf("f%03d.txt", i);
    tree.write(name, i % 3 == 0 ? "hit\n" : "miss\n");
    tree.setModTime(name, i / 4);  // groups of four with equal times
    walked.push_back(
        FileInfo{tree.path(name), name, false, 4, platform::FileTime{1700000000 + i / 4, 0}});
  }
  GrepPattern pattern = *GrepPattern::compile("hit");
  std::vector<std::string> reference;
  // 134 of the 400 files hold a hit and 20 are kept, so more exist. The single-worker run sets the
  // reference for the others.
  for (size_t workers : {size_t{1}, size_t{3}, size_t{16}}) {
    GrepSearch search(Context::background(), pattern, std::nullopt, 20, workers);
    for (const FileInfo& f : walked) search.offer(f);
    auto result = search.finish();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->moreExist);
    ASSERT_EQ(result->files.size(), 20u);
    if (reference.empty()) reference = result->files;
    EXPECT_EQ(result->files, reference);
  }
  // newest first; within a group of equal times, walk order
  EXPECT_EQ(reference[0], tree.path("f396.txt"));
  // Of the newest group, 396 to 399, just 396 and 399 are multiples of 3.
  EXPECT_EQ(reference[1], tree.path("f399.txt"));
  EXPECT_EQ(reference[2], tree.path("f393.txt"));
}

}  // namespace
}  // namespace quenra::files
