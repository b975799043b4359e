/*
 * Runs writeFiles on temporary directories and checks three things against each other: the result
 * of each entry, the summary message, and the content, mode and owner found on disk. A bad entry
 * carries its own error while the rest are still written, and an empty list fails the call as a
 * whole. Most tests go through run, which expects the call itself to succeed, and read errors
 * through errorCode and errorMessage. Some repeat the check with editFiles, which has to keep the
 * same rules for paths and replaced files, and some finish by looking for temporary files left
 * behind.
 */
#include "files/write_files.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/record.h"
#include "files/edit_files.h"
#include "files/fixture.h"

namespace quenra::files {
namespace {

namespace fs = std::filesystem;
using fixture::readAll;
using fixture::TempTree;

// stat follows a symlink, so this is the mode of the target. The mask keeps the nine permission
// bits and drops the file type.
uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint32_t>(st.st_mode) & 0777;
}

// Leaving overwrite out passes an unset field, which must act like false. An error of the whole
// call counts as a test failure here, so a test that expects one calls writeFiles directly.
WriteFilesOutput run(std::vector<FileWrite> files, std::optional<bool> overwrite = std::nullopt,
                     const Context& ctx = Context::background()) {
  auto outcome = writeFiles(ctx, WriteFilesInput{std::move(files), overwrite});
  EXPECT_FALSE(outcome.error) << outcome.error->text();
  EXPECT_TRUE(outcome.output);
  return outcome.output.value_or(WriteFilesOutput{});
}

// Success gives an empty string, so a test can compare without first checking the optional.
std::string errorMessage(const WriteResult& r) { return r.error ? r.error->message : ""; }
std::string errorCode(const WriteResult& r) { return r.error ? r.error->code : ""; }

class WriteFilesTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process and decides the modes of new files, so it is fixed here
  // and put back in TearDown. With 022 a file asked for with 0666 becomes 0644 and a directory
  // asked for with 0777 becomes 0755.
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
  // A failed entry has no byte count at all, unlike a written empty file, which reports 0.
  EXPECT_FALSE(out.results[0].bytesWritten);
  EXPECT_EQ(readAll(existing), "old");
  EXPECT_FALSE(out.results[1].error);
  EXPECT_EQ(readAll(fresh), "fresh");
  EXPECT_EQ(out.message, "Wrote 1 of 2 files successfully");
}

// Replacing a file must not need write permission on the file itself, and its 0444 mode has to
// carry over to the new content. For a link the target is replaced and the link stays a link.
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
  // The result names the path the caller gave, not the one the link leads to.
  EXPECT_EQ(out.results[1].path, link);
}

// Entries for one path depend on each other. Without overwrite the first creates the file and the
// next two find it there; with overwrite each replaces the one before, so the third remains.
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
    // Each case uses its own name, so both begin with no file in place.
    const std::string target = tree_.path(c.overwrite ? "over.txt" : "keep.txt");
    auto out = run({{target, "first"}, {target, "second"}, {target, "third"}}, c.overwrite);
    ASSERT_EQ(out.results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(errorCode(out.results[i]), c.codes[i]) << i;
    EXPECT_EQ(readAll(target), c.finalContent);
  }
}

// Many entries for a few paths, interleaved with distinct ones: each path ends with its last entry.
TEST_F(WriteFilesTest, ManyInterleavedEntriesLastOfEachPathWins) {
  // Twenty rounds of four shared paths and one single path make 100 entries. Writing entries of
  // the same path out of order would leave an earlier round's text in a shared file.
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
  // Results stand in input order, so a caller can match them to its entries by index.
  for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(out.results[i].path, files[i].path);
}

// The size limit is inclusive: 10485760 bytes, 10 times 1024 times 1024, are written and one byte
// more is refused before any file is created. Empty content is valid and creates an empty file.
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
  // The value is copied because setenv may change or free the string getenv returned. An unset
  // HOME is kept apart from an empty one, so it can be unset again afterwards.
  std::optional<std::string> saved = oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
  setenv("HOME", tree_.root().c_str(), 1);
  auto out = run({{"~/notes.txt", "home"}});
  // HOME is restored before the checks, so a failing one cannot leave it pointing at the temporary
  // tree.
  if (saved) {
    setenv("HOME", saved->c_str(), 1);
  } else {
    unsetenv("HOME");
  }
  EXPECT_EQ(out.results[0].path, tree_.path("notes.txt"));
  EXPECT_EQ(readAll(tree_.path("notes.txt")), "home");
}

// The path is well formed, so this is an io error and not a validation error. Only the start of
// the message is compared, since the reason after it comes from the system.
TEST_F(WriteFilesTest, ParentThatIsAFileGivesDirectoryError) {
  tree_.write("plain", "x");
  const std::string dir = tree_.path("plain/sub");
  auto out = run({{dir + "/f.txt", "x"}});
  EXPECT_EQ(errorCode(out.results[0]), "io");
  EXPECT_EQ(errorMessage(out.results[0]).rfind("failed to create directory " + dir + ": ", 0), 0u)
      << errorMessage(out.results[0]);
}

// Renaming over a FIFO, a socket or a device would swap it for a plain file; over a directory it
// fails. Each is refused and stays what it was.
TEST_F(WriteFilesTest, ATargetThatIsNoRegularFileIsRefused) {
  const std::string dir = tree_.mkdir("busy");
  const std::string fifo = tree_.path("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string socketPath = tree_.path("sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path is a small fixed array and the copy below includes the closing NUL, so the path must
  // be strictly shorter than the array.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  // Binding creates the socket's file in the tree; nothing needs to listen on it.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A link is judged by what it leads to, so this one is refused like the FIFO itself.
  const std::string linkToFifo = tree_.symlink(fifo, "to-pipe");

  // Setting overwrite must not lift the refusal, so each target is tried both ways. The full
  // message is checked for the overwrite call, where the existing-file error cannot be the cause.
  for (const std::string& target : {dir, fifo, socketPath, linkToFifo}) {
    SCOPED_TRACE(target);
    auto keep = run({{target, "x"}});
    EXPECT_EQ(errorCode(keep.results[0]), "validation");
    auto over = run({{target, "x"}}, true);
    EXPECT_EQ(errorCode(over.results[0]), "validation");
    EXPECT_EQ(errorMessage(over.results[0]).rfind("failed to write file " + target + ": ", 0), 0u);
    EXPECT_NE(errorMessage(over.results[0]).find("not a regular file"), std::string::npos);
  }
  ::close(sock);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(socketPath));
  EXPECT_TRUE(fs::is_symlink(linkToFifo));
  // A refused write must not leave its temporary file next to the target either.
  for (const auto& entry : fs::directory_iterator(tree_.root())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// Cancelling does not fail the call: each entry still gets a result, and the relative path keeps
// its own error. The two entries for a.txt show that a later entry for the same path is stopped as
// well.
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

// The descriptions and the names in the JSON are what callers see, so a changed text or field
// fails here.
TEST(WriteFilesRecords, SchemaAndEncoding) {
  Json input = record::schemaFor<WriteFilesInput>();
  EXPECT_EQ(input["required"], Json::array({"files"}));
  EXPECT_EQ(input["properties"]["files"]["description"], "List of files to write. At least one required");
  EXPECT_EQ(input["properties"]["files"]["items"]["properties"]["content"]["description"],
            "Content to write to the file (max 10 MB per file)");
  EXPECT_EQ(input["properties"]["overwrite"]["description"], "Whether to overwrite existing files (default: false)");
  EXPECT_EQ(writeFilesRanges().at("files").minItems, 1);

  // One result has only a byte count and the other only an error. The unset field must be missing
  // from the JSON, not written as null.
  WriteFilesOutput out{"m", {WriteResult{"/a", std::nullopt, 3}, WriteResult{"/b", ItemError{"io", "x"}, std::nullopt}}};
  EXPECT_EQ(record::toJson(out),
            Json::parse(R"({"message":"m","results":[{"path":"/a","bytes_written":3},
                           {"path":"/b","error":{"code":"io","message":"x"}}]})"));
  // An empty list is still written as [], so a reader can count on the field being there.
  WriteFilesOutput empty;
  EXPECT_EQ(record::toJson(empty)["results"], Json::array());
  EXPECT_EQ(kWriteFilesDescription.substr(0, 37), "Create or replace one or more files. ");
}

}  // namespace
}  // namespace quenra::files

namespace quenra::files {
namespace {

// The system reads a path only up to a NUL: "/x/a.txt\0.bak" would write "/x/a.txt".
TEST_F(WriteFilesTest, APathWithANulIsRefusedAndNothingIsWritten) {
  const std::string cut = tree_.path("a.txt");
  // The length is given because a plain C string would end at the NUL; the five bytes are the NUL
  // and ".bak".
  const std::string given = cut + std::string("\0.bak", 5);
  auto out = run({{given, "x"}, {tree_.path("b.txt"), "y"}}, true);
  EXPECT_EQ(errorCode(out.results[0]), "validation");
  // The message shows the NUL as the four characters \x00 and quotes the path, so the whole name
  // can be read.
  EXPECT_EQ(errorMessage(out.results[0]), "path must not contain a NUL character: \"" + cut + "\\x00.bak\"");
  EXPECT_FALSE(out.results[1].error);
  EXPECT_FALSE(fs::exists(cut));

  tree_.write("c.txt", "old");
  // editFiles works on one file, so here the refusal is the error of the call and not of an entry.
  auto edited = editFiles(Context::background(), {tree_.path("c.txt") + std::string("\0x", 2), {{"old", "new", std::nullopt}}});
  ASSERT_TRUE(edited.error);
  EXPECT_TRUE(edited.error->hasKind(ErrorKind::Validation)) << edited.error->text();
  EXPECT_EQ(readAll(tree_.path("c.txt")), "old");
}

// The temporary name adds a dot, ".tmp-" and up to 13 characters to the base name: for names of 237
// bytes and more it would pass the 255-byte limit of a name.
TEST_F(WriteFilesTest, BaseNamesUpToTheNameLimitAreWrittenAndEdited) {
  // 236 is the last length whose temporary name fits: 1 + 5 + 13 + 236 is 255. At 237 it would be
  // 256, so from there on the base name has to be shortened inside the temporary name, while the
  // target keeps its full name.
  for (size_t length : {236u, 237u, 250u, 255u}) {
    SCOPED_TRACE(length);
    std::string name(length, 'n');
    // The last four bytes are replaced, not appended to, so the name keeps its exact length.
    name.replace(length - 4, 4, ".txt");
    const std::string target = tree_.path(name);
    auto created = run({{target, "one"}});
    EXPECT_FALSE(created.results[0].error) << errorMessage(created.results[0]);
    auto replaced = run({{target, "two"}}, true);
    EXPECT_FALSE(replaced.results[0].error) << errorMessage(replaced.results[0]);
    // An edit replaces the file through a temporary name as well, so it meets the same limit.
    auto edited = editFiles(Context::background(), {target, {{"two", "three", std::nullopt}}});
    EXPECT_FALSE(edited.error) << edited.error->text();
    EXPECT_EQ(readAll(target), "three");
  }
  // A name of multi-byte characters is cut between characters, not inside one.
  std::string wide;
  while (wide.size() + 2 <= 250) wide += "\xc3\xa9";
  // The name is 125 characters of two bytes each, 250 bytes, long enough to need shortening.
  auto out = run({{tree_.path(wide), "x"}});
  EXPECT_FALSE(out.results[0].error) << errorMessage(out.results[0]);
  for (const auto& entry : fs::directory_iterator(tree_.root())) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

// A privileged writer gives the replacement the old file's owner and group, so that a root agent
// editing a user's file does not take it over.
TEST_F(WriteFilesTest, AnOverwriteKeepsTheOwnerAndGroup) {
  // Giving a file to another user takes privileges, so without them the test is skipped rather
  // than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs a process that may give files away";
  struct passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
  const gid_t group = nobody->pw_gid;
  const std::string target = tree_.write("owned.txt", "old");
  ASSERT_EQ(::chown(target.c_str(), nobody->pw_uid, group), 0);
  // 0640 differs from the 0644 a new file gets under this umask, so a mode that was not carried
  // over would show.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);

  auto out = run({{target, "new"}}, true);
  ASSERT_FALSE(out.results[0].error) << errorMessage(out.results[0]);
  // The edit runs on the file the overwrite has just replaced, so the owner, group and mode
  // checked below have survived two replacements.
  auto edited = editFiles(Context::background(), {target, {{"new", "newer", std::nullopt}}});
  ASSERT_FALSE(edited.error) << edited.error->text();
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody->pw_uid);
  EXPECT_EQ(st.st_gid, group);
  // The wider mask takes in the setuid, setgid and sticky bits, so a replacement that gained one
  // of them would fail.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readAll(target), "newer");
}

}  // namespace
}  // namespace quenra::files
