/*
 * Runs writeFileAtomic, renameNoReplace and createDirectories against a real Windows directory.
 * Tests share a fixture that gives each one its own TempDir, and many end by comparing the
 * directory's names with an exact list, so a forgotten temporary file fails them. The write path
 * seen here is: content goes into a temporary file beside the target, a test hook runs, then the
 * temporary file takes the target's name. The hook lets a test look at the directory or interfere
 * at that last moment, and it is process-wide state, so it must be cleared after each test.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_test_support.h"

namespace quenra::platform {
namespace {

using namespace windows_test;

bool readOnly(const std::string& path) { return (attributesOf(path) & FILE_ATTRIBUTE_READONLY) != 0; }

class WindowsAtomicFile : public ::testing::Test {
 protected:
  // The hook does not belong to the fixture. Left in place, the one that creates a competing file
  // would also run during the writes of later tests.
  void TearDown() override { testing::setBeforePublishHook(nullptr); }
  TempDir dir_;
};

TEST_F(WindowsAtomicFile, NewFilesGetTheirContentAndTheReadOnlyAttributeFromTheOwnerWriteBit) {
  struct Case {
    const char* name;
    uint32_t bits;
    bool readOnly;
  };
  // Only the owner-write bit (0200) decides: 0644 and 0600 contain it and give a writable file,
  // 0444 lacks it and gives a read-only one.
  const Case cases[] = {{"plain.txt", 0644, false}, {"locked.txt", 0444, true}, {"owner-only.txt", 0600, false}};
  for (const auto& c : cases) {
    const std::string target = dir_.path(c.name);
    auto err = writeFileAtomic(target, std::string("content of ") + c.name, c.bits, false);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(readFile(target), std::string("content of ") + c.name);
    EXPECT_EQ(readOnly(target), c.readOnly) << c.name;
    // Windows keeps one read-only flag instead of nine bits, so the mode does not round-trip: 0600
    // goes in and 0666 is reported back.
    EXPECT_EQ(permissionBits(target), c.readOnly ? 0444u : 0666u) << c.name;
  }
  // Nothing but the targets is left in the directory.
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"locked.txt", "owner-only.txt", "plain.txt"}));
}

TEST_F(WindowsAtomicFile, OverwriteReplacesAndKeepsTheReadOnlyState) {
  for (bool wasReadOnly : {false, true}) {
    const std::string target = dir_.path(wasReadOnly ? "ro.txt" : "rw.txt");
    // Longer than the new content on purpose: writing over the old bytes without replacing the
    // file would leave a tail behind "new".
    writeFile(target, "old content that is longer");
    if (wasReadOnly) {
      // Set after the file has its content, because the attribute would refuse that first write.
      ASSERT_TRUE(SetFileAttributesW(toUtf16(target).c_str(), FILE_ATTRIBUTE_READONLY));
    }
    // The bits given apply only to new files.
    auto err = writeFileAtomic(target, "new", wasReadOnly ? 0644 : 0444, true);
    ASSERT_FALSE(err) << err->text;
    EXPECT_EQ(readFile(target), "new");
    // The bits passed in were the opposite of the file's state, 0644 for the read-only file and
    // 0444 for the writable one, so a match shows that the attribute was taken from the old file.
    EXPECT_EQ(readOnly(target), wasReadOnly);
  }
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"ro.txt", "rw.txt"}));
}

TEST_F(WindowsAtomicFile, WithoutOverwriteAnythingAtTheTargetIsAlreadyExists) {
  writeFile(dir_.path("file.txt"), "keep");
  // A directory counts as something in the way too, and gets the same error kind as a file.
  ASSERT_TRUE(CreateDirectoryW(toUtf16(dir_.path("folder")).c_str(), nullptr));
  for (const char* name : {"file.txt", "folder"}) {
    const std::string target = dir_.path(name);
    auto err = writeFileAtomic(target, "x", 0644, false);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err->kind, WriteErrorKind::AlreadyExists) << err->text;
    EXPECT_NE(err->text.find(target), std::string::npos) << err->text;
  }
  EXPECT_EQ(readFile(dir_.path("file.txt")), "keep");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"file.txt", "folder"}));
}

// A file that appears between the existence check and the final step must survive.
TEST_F(WindowsAtomicFile, AFileAppearingDuringTheWriteIsNotReplaced) {
  // The target is still absent when the write starts, so an early existence check passes. The
  // competitor appears only in the hook, which leaves the final step itself to refuse the
  // replacement.
  testing::setBeforePublishHook([](const std::string& target) { writeFile(target, "competitor"); });
  const std::string target = dir_.path("raced.txt");
  auto err = writeFileAtomic(target, "ours", 0644, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, WriteErrorKind::AlreadyExists) << err->text;
  EXPECT_EQ(readFile(target), "competitor");
  // One name means that the temporary file holding "ours" was removed after the refusal.
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"raced.txt"});
}

TEST_F(WindowsAtomicFile, TheTemporaryFileSitsBesideTheTarget) {
  // The hook lambda captures nothing and reaches these through static storage. Statics keep their
  // values when the test is repeated in one process, hence the clear before use.
  static std::vector<std::string> seen;
  static std::string watched;
  seen.clear();
  watched = dir_.root();
  testing::setBeforePublishHook([](const std::string&) {
    for (const auto& entry : std::filesystem::directory_iterator(toUtf16(watched))) {
      seen.push_back(fromUtf16(entry.path().filename().wstring()));
    }
  });
  auto err = writeFileAtomic(dir_.path("report.txt"), "x", 0644, false);
  ASSERT_FALSE(err) << err->text;
  // The target has not been published when the hook lists the directory, so the single entry is
  // the temporary file. The assertion also guards the access to seen[0] below.
  ASSERT_EQ(seen.size(), 1u);
  const std::string prefix = ".report.txt.tmp-";
  ASSERT_TRUE(seen[0].starts_with(prefix)) << seen[0];
  for (char c : seen[0].substr(prefix.size())) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"report.txt"});
}

// Covers both outcomes with one pair of files: a refusal must leave source and target untouched,
// and the same call must succeed once the target is deleted.
TEST_F(WindowsAtomicFile, RenameNoReplaceRefusesAnExistingTarget) {
  const std::string source = dir_.path("source");
  const std::string target = dir_.path("target");
  writeFile(source, "new");
  writeFile(target, "old");
  auto err = renameNoReplace(source, target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, WriteErrorKind::AlreadyExists) << err->text;
  EXPECT_EQ(readFile(target), "old");
  EXPECT_EQ(readFile(source), "new");

  ASSERT_TRUE(DeleteFileW(toUtf16(target).c_str()));
  ASSERT_FALSE(renameNoReplace(source, target));
  EXPECT_EQ(readFile(target), "new");
  EXPECT_EQ(dir_.names(), std::vector<std::string>{"target"});
}

// Failures carry the system's message and leave neither a temporary file nor a changed target.
TEST_F(WindowsAtomicFile, FailuresLeaveNothingBehind) {
  ASSERT_TRUE(CreateDirectoryW(toUtf16(dir_.path("folder")).c_str(), nullptr));
  // A file inside the folder shows afterwards that the folder was neither replaced nor emptied.
  writeFile(dir_.path("folder\\inside"), "keep");
  writeFile(dir_.path("held.txt"), "held");
  // Another program holds the file open without sharing it for deletion or writing.
  HANDLE held = CreateFileW(toUtf16(dir_.path("held.txt")).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // Without a real handle nothing would block the overwrite of held.txt, and its row below would
  // test nothing.
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  struct Case {
    std::string target;
    bool overwrite;
    WriteErrorKind kind;
    // The system error whose text must end the message; 0 means that the wording is not compared
    // with a system message.
    DWORD code;
  };
  const Case cases[] = {
      {dir_.path("no\\such\\dir\\file.txt"), false, WriteErrorKind::NotFound, ERROR_PATH_NOT_FOUND},
      {dir_.path("no\\such\\dir\\file.txt"), true, WriteErrorKind::NotFound, ERROR_PATH_NOT_FOUND},
      {dir_.path("folder"), true, WriteErrorKind::NotRegularFile, 0},
      {dir_.path("held.txt"), true, WriteErrorKind::PermissionDenied, 0},
  };
  for (const auto& c : cases) {
    auto err = writeFileAtomic(c.target, "x", 0644, c.overwrite);
    ASSERT_TRUE(err) << c.target;
    EXPECT_EQ(err->kind, c.kind) << err->text;
    if (c.code != 0) {
      EXPECT_TRUE(err->text.ends_with(": " + systemErrorText(c.code))) << err->text;
    }
    if (c.kind == WriteErrorKind::NotRegularFile) {
      EXPECT_TRUE(err->text.ends_with(": not a regular file")) << err->text;
    }
  }
  // Closed before the TempDir goes away, since a file held without delete sharing cannot be
  // deleted.
  CloseHandle(held);
  EXPECT_EQ(readFile(dir_.path("held.txt")), "held");
  EXPECT_EQ(readFile(dir_.path("folder\\inside")), "keep");
  EXPECT_EQ(dir_.names(), (std::vector<std::string>{"folder", "held.txt"}));
}

TEST_F(WindowsAtomicFile, CreateDirectoriesMakesTheChainAndRefusesAFileInTheWay) {
  // Mixed separators: both kinds must split the path, giving the four levels a, b, c and d.
  const std::string deep = dir_.path("a\\b/c\\d");
  ASSERT_EQ(createDirectories(deep, 0755), std::nullopt);
  EXPECT_TRUE(attributesOf(dir_.path("a\\b\\c\\d")) & FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(createDirectories(deep, 0755), std::nullopt) << "an existing directory is no error";

  writeFile(dir_.path("file"), "x");
  auto err = createDirectories(dir_.path("file\\sub"), 0755);
  ASSERT_TRUE(err);
  // The path of the blocking file is also the start of the requested path, so a message naming
  // either one passes.
  EXPECT_NE(err->text.find(dir_.path("file")), std::string::npos) << err->text;
  EXPECT_EQ(readFile(dir_.path("file")), "x");
}

TEST_F(WindowsAtomicFile, OverwriteThroughASymbolicLinkWritesItsTarget) {
  QUENRA_SKIP_UNDER_WINE("creates no symbolic links");
  const std::string real = dir_.path("real.txt");
  const std::string link = dir_.path("link.txt");
  writeFile(real, "old");
  // Creating links can be forbidden by the system's settings, which says nothing about the code
  // under test, so the test is skipped instead of failed.
  if (!CreateSymbolicLinkW(toUtf16(link).c_str(), toUtf16(real).c_str(), SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "symbolic links need developer mode or a privilege here";
  }
  auto err = writeFileAtomic(link, "new", 0644, true);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(readFile(real), "new");
  // Publishing over the link's own name would have turned it into a plain file without this
  // attribute.
  EXPECT_TRUE(attributesOf(link) & FILE_ATTRIBUTE_REPARSE_POINT) << "the link stays a link";
}

}  // namespace
}  // namespace quenra::platform
