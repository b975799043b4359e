#include "files/write_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "files/fixture.h"

namespace quenra::files {
namespace {

namespace fs = std::filesystem;
using fixture::readAll;
using fixture::TempTree;

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint32_t>(st.st_mode) & 0777;
}

WriteFilesOutput run(std::vector<FileWrite> files, std::optional<bool> overwrite = std::nullopt,
                     const Context& ctx = Context::background()) {
  auto outcome = writeFiles(ctx, WriteFilesInput{std::move(files), overwrite});
  EXPECT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_TRUE(outcome.output);
  return outcome.output.value_or(WriteFilesOutput{});
}

std::string errorMessage(const WriteResult& r) { return r.error ? r.error->message : ""; }
std::string errorCode(const WriteResult& r) { return r.error ? r.error->code : ""; }

class WriteFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override { ::umask(oldMask_); }
  TempTree tree_;
  mode_t oldMask_ = 0;
};

TEST_F(WriteFilesTest, NewFileInMissingDirectoryChain) {
  const std::string target = tree_.path("a/b/c/notes.txt");
  auto out = run({{target, "caf\xc3\xa9\n"}});
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].path, target);
  EXPECT_FALSE(out.results[0].error);
  EXPECT_EQ(out.results[0].bytesWritten, 6);  // the two-byte character counts two
  EXPECT_EQ(readAll(target), "caf\xc3\xa9\n");
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(modeOf(tree_.path("a/b")), 0755u);
  EXPECT_EQ(out.message, "Wrote 1 of 1 files successfully");
}

TEST_F(WriteFilesTest, ExistingFileWithoutOverwriteFailsForThatEntryOnly) {
  const std::string existing = tree_.write("old.txt", "old");
  const std::string fresh = tree_.path("fresh.txt");
  auto out = run({{existing, "new"}, {fresh, "fresh"}});
  EXPECT_EQ(errorCode(out.results[0]), "validation");
  EXPECT_EQ(errorMessage(out.results[0]), "file already exists: " + existing + " (set overwrite=true to replace)");
  EXPECT_FALSE(out.results[0].bytesWritten);
  EXPECT_EQ(readAll(existing), "old");
  EXPECT_FALSE(out.results[1].error);
  EXPECT_EQ(readAll(fresh), "fresh");
  EXPECT_EQ(out.message, "Wrote 1 of 2 files successfully");
}

TEST_F(WriteFilesTest, OverwriteKeepsReadOnlyBitsAndWritesThroughSymlinks) {
  const std::string readOnly = tree_.write("ro.txt", "old");
  ASSERT_EQ(::chmod(readOnly.c_str(), 0444), 0);
  const std::string real = tree_.write("real.txt", "old");
  const std::string link = tree_.symlink(real, "link.txt");

  auto out = run({{readOnly, "replaced"}, {link, "via link"}}, true);
  EXPECT_EQ(out.message, "Wrote 2 of 2 files successfully");
  EXPECT_EQ(readAll(readOnly), "replaced");
  EXPECT_EQ(modeOf(readOnly), 0444u);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readAll(real), "via link");
  EXPECT_EQ(out.results[1].path, link);
}

TEST_F(WriteFilesTest, SamePathEntriesAreWrittenInInputOrder) {
  struct Case {
    bool overwrite;
    std::vector<std::string> codes;  // per entry, "" for success
    std::string finalContent;
  };
  const std::vector<Case> cases = {
      {false, {"", "validation", "validation"}, "first"},
      {true, {"", "", ""}, "third"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.overwrite);
    const std::string target = tree_.path(c.overwrite ? "over.txt" : "keep.txt");
    auto out = run({{target, "first"}, {target, "second"}, {target, "third"}}, c.overwrite);
    ASSERT_EQ(out.results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(errorCode(out.results[i]), c.codes[i]) << i;
    EXPECT_EQ(readAll(target), c.finalContent);
  }
}

// Many entries for a few paths, interleaved with distinct ones: each path ends with its last entry.
TEST_F(WriteFilesTest, ManyInterleavedEntriesLastOfEachPathWins) {
  std::vector<FileWrite> files;
  for (int round = 0; round < 20; ++round) {
    for (int p = 0; p < 4; ++p) files.push_back({tree_.path("shared-" + std::to_string(p)), "round " + std::to_string(round)});
    files.push_back({tree_.path("single-" + std::to_string(round)), "single " + std::to_string(round)});
  }
  auto out = run(files, true);
  EXPECT_EQ(out.message, "Wrote 100 of 100 files successfully");
  for (int p = 0; p < 4; ++p) EXPECT_EQ(readAll(tree_.path("shared-" + std::to_string(p))), "round 19");
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(readAll(tree_.path("single-" + std::to_string(round))), "single " + std::to_string(round));
  }
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(out.results[i].path, files[i].path);
}

TEST_F(WriteFilesTest, PerEntryValidation) {
  const std::string atCap = tree_.path("cap.bin");
  const std::string overCap = tree_.path("over.bin");
  auto out = run({
      {"notes.txt", "relative"},
      {atCap, std::string(10485760, 'x')},
      {overCap, std::string(10485761, 'x')},
      {tree_.path("empty.txt"), ""},
  });
  ASSERT_EQ(out.results.size(), 4u);
  EXPECT_EQ(errorCode(out.results[0]), "validation");
  EXPECT_EQ(errorMessage(out.results[0]), "path must be absolute: notes.txt");
  EXPECT_FALSE(out.results[1].error);
  EXPECT_EQ(out.results[1].bytesWritten, 10485760);
  EXPECT_EQ(fs::file_size(atCap), 10485760u);
  EXPECT_EQ(errorCode(out.results[2]), "validation");
  EXPECT_EQ(errorMessage(out.results[2]), "content for " + overCap + " exceeds maximum size of 10485760 bytes");
  EXPECT_FALSE(fs::exists(overCap));
  EXPECT_EQ(out.results[3].bytesWritten, 0);
  EXPECT_TRUE(fs::exists(tree_.path("empty.txt")));
  EXPECT_EQ(out.message, "Wrote 2 of 4 files successfully");
}

TEST_F(WriteFilesTest, TildePathGoesToHome) {
  const char* oldHome = std::getenv("HOME");
  std::optional<std::string> saved = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
  setenv("HOME", tree_.root().c_str(), 1);
  auto out = run({{"~/notes.txt", "home"}});
  if (saved) {
    setenv("HOME", saved->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(out.results[0].path, tree_.path("notes.txt"));
  EXPECT_EQ(readAll(tree_.path("notes.txt")), "home");
}

TEST_F(WriteFilesTest, ParentThatIsAFileGivesDirectoryError) {
  tree_.write("plain", "x");
  const std::string dir = tree_.path("plain/sub");
  auto out = run({{dir + "/f.txt", "x"}});
  EXPECT_EQ(errorCode(out.results[0]), "io");
  EXPECT_EQ(errorMessage(out.results[0]).rfind("failed to create directory " + dir + ": ", 0), 0u)
      << errorMessage(out.results[0]);
}

TEST_F(WriteFilesTest, DirectoryAtTargetFailsAsWriteError) {
  tree_.mkdir("busy");
  auto keep = run({{tree_.path("busy"), "x"}});
  EXPECT_EQ(errorCode(keep.results[0]), "validation");
  auto over = run({{tree_.path("busy"), "x"}}, true);
  EXPECT_EQ(errorCode(over.results[0]), "io");
  EXPECT_EQ(errorMessage(over.results[0]).rfind("failed to write file " + tree_.path("busy") + ": ", 0), 0u);
  EXPECT_TRUE(fs::is_directory(tree_.path("busy")));
}

TEST_F(WriteFilesTest, CancelledRequestWritesNothing) {
  Context ctx = Context::background().withCancel();
  ctx.cancel();
  auto out = run({{tree_.path("a.txt"), "a"}, {"relative", "b"}, {tree_.path("a.txt"), "again"}}, true, ctx);
  EXPECT_EQ(errorMessage(out.results[0]), "operation cancelled");
  EXPECT_EQ(errorCode(out.results[0]), "io");
  EXPECT_EQ(errorCode(out.results[1]), "validation");  // validation comes first
  EXPECT_EQ(errorMessage(out.results[2]), "operation cancelled");
  EXPECT_FALSE(fs::exists(tree_.path("a.txt")));
  EXPECT_EQ(out.message, "Wrote 0 of 3 files successfully");
}

TEST_F(WriteFilesTest, EmptyListFailsTheCall) {
  auto outcome = writeFiles(Context::background(), WriteFilesInput{});
  ASSERT_TRUE(outcome.error);
  EXPECT_FALSE(outcome.output);
  EXPECT_EQ(outcome.error->text(), "Validation error: at least one file must be provided");
}

TEST(WriteFilesRecords, SchemaAndEncoding) {
  Json input = record::schemaFor<WriteFilesInput>();
  EXPECT_EQ(input["required"], Json::array({"files"}));
  EXPECT_EQ(input["properties"]["files"]["description"], "List of files to write. At least one required");
  EXPECT_EQ(input["properties"]["files"]["items"]["properties"]["content"]["description"],
            "Content to write to the file (max 10 MB per file)");
  EXPECT_EQ(input["properties"]["overwrite"]["description"], "Whether to overwrite existing files (default: false)");
  EXPECT_EQ(writeFilesRanges().at("files").minItems, 1);

  WriteFilesOutput out{"m", {WriteResult{"/a", std::nullopt, 3}, WriteResult{"/b", ItemError{"io", "x"}, std::nullopt}}};
  EXPECT_EQ(record::toJson(out),
            Json::parse(R"({"message":"m","results":[{"path":"/a","bytes_written":3},
                           {"path":"/b","error":{"code":"io","message":"x"}}]})"));
  WriteFilesOutput empty;
  EXPECT_EQ(record::toJson(empty)["results"], Json::array());
  EXPECT_EQ(kWriteFilesDescription.substr(0, 37), "Create or replace one or more files. ");
}

}  // namespace
}  // namespace quenra::files
