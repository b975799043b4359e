/*
 * Checks the path functions under Windows rules, where a path may start with a volume: a drive, a
 * host and share, or a device prefix. Cleaning, joining and taking the parent must turn slashes
 * into backslashes and never remove the volume. Most tests compare strings and do not touch the
 * disk; tilde tests set USERPROFILE through ScopedEnv, and the last one writes a real file through
 * a device path.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <string>

#include "core/path_rules.h"
#include "platform/atomic_file.h"
#include "windows_test_support.h"

namespace quenra::platform {
namespace {

using namespace windows_test;

// Shared by the tables of several tests; a test with other columns declares its own type.
struct Case {
  const char* in;
  const char* want;
};

TEST(WindowsPath, CleanPathKeepsTheVolume) {
  // The volume is split off first and only the rest is cleaned. "C:a\..\..\b" has no root after
  // the drive, so a is cancelled and the second ".." stays: "C:..\b". "C:\..\a" has a root, so its
  // ".." is dropped. A bare "C:" means the current directory of that drive and becomes "C:.".
  const Case cases[] = {
      {"", "."},
      {"a\\b\\..\\c", "a\\c"},
      {"a/b//c/", "a\\b\\c"},
      {"\\a\\..\\b", "\\b"},
      {"C:\\a\\b\\..\\c", "C:\\a\\c"},
      {"C:/a//b/./c/", "C:\\a\\b\\c"},
      {"C:\\..\\a", "C:\\a"},
      {"C:\\", "C:\\"},
      {"C:", "C:."},
      {"C:a\\..\\..\\b", "C:..\\b"},
      {"x\\..\\c:b", ".\\c:b"},  // must not turn into a drive
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\host\\share\\", "\\\\host\\share\\"},
      {"\\\\host\\share\\a\\..\\..", "\\\\host\\share\\"},
      {"//host/share/a/./b", "\\\\host\\share\\a\\b"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\?\\C:\\..", "\\\\?\\C:\\"},
      {"\\\\.\\pipe\\name", "\\\\.\\pipe\\name"},
      // the device form of a UNC path keeps host and share as its volume
      {"\\\\?\\UNC\\host\\share\\a\\..\\b", "\\\\?\\UNC\\host\\share\\b"},
      {"\\\\?\\UNC\\host\\share\\a\\..\\..", "\\\\?\\UNC\\host\\share\\"},
      {"\\\\?\\UNC\\host\\share\\..\\..\\other", "\\\\?\\UNC\\host\\share\\other"},
      {"\\\\?\\unc\\host\\share\\x", "\\\\?\\unc\\host\\share\\x"},
      {"//?/UNC/host/share/x", "\\\\?\\UNC\\host\\share\\x"},
      {"\\\\.\\UNC\\host\\share\\..\\x", "\\\\.\\UNC\\host\\share\\x"},
      {"\\\\?\\UNC\\host\\share", "\\\\?\\UNC\\host\\share"},
      {"\\\\?\\UNCX\\a\\..\\b", "\\\\?\\UNCX\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input " << c.in;
}

TEST(WindowsPath, DirNameNeverRemovesTheVolume) {
  // Directly below a root the parent keeps its final backslash, as in "C:\" or "\\host\share\",
  // because without it "C:" would mean the drive's current directory. A drive-relative "C:a" gives
  // "C:." for the same reason.
  const Case cases[] = {
      {"C:\\a\\b", "C:\\a"},
      {"C:/a/b", "C:\\a"},
      {"C:\\a", "C:\\"},
      {"C:\\", "C:\\"},
      {"C:a", "C:."},
      {"a", "."},
      {"\\\\host\\share\\f", "\\\\host\\share\\"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\\\?\\C:\\f", "\\\\?\\C:\\"},
      {"\\\\?\\UNC\\host\\share\\d\\f", "\\\\?\\UNC\\host\\share\\d"},
      {"\\\\?\\UNC\\host\\share\\f", "\\\\?\\UNC\\host\\share\\"},
      {"\\\\?\\UNC\\host\\share", "\\\\?\\UNC\\host\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(dirName(c.in), c.want) << "input " << c.in;
}

TEST(WindowsPath, JoinUsesBackslashes) {
  EXPECT_EQ(pathSeparator(), '\\');
  EXPECT_EQ(joinPath("C:\\a", "b/c"), "C:\\a\\b\\c");
  // The first ".." removes a and the second stops at the root of the drive.
  EXPECT_EQ(joinPath("C:\\a", "..\\..\\b"), "C:\\b");
  // Host and share are the volume here, so ".." cannot remove the share.
  EXPECT_EQ(joinPath("\\\\?\\UNC\\host\\share", "..\\x"), "\\\\?\\UNC\\host\\share\\x");
  EXPECT_EQ(joinPath("", "a/b"), "a\\b");
}

TEST(WindowsPath, TildeExpandsIntoTheUserProfile) {
  ScopedEnv profile("USERPROFILE", "C:\\Users\\tester");
  EXPECT_EQ(homeDir(), "C:\\Users\\tester");
  // The forward slash is the one separator accepted after the tilde, on Windows too: "~\docs" is
  // returned unchanged.
  const Case cases[] = {
      {"~", "C:\\Users\\tester"},
      {"~/", "C:\\Users\\tester"},
      {"~/docs", "C:\\Users\\tester\\docs"},
      {"~/docs/../notes.txt", "C:\\Users\\tester\\notes.txt"},
      {"~//a//b", "C:\\Users\\tester\\a\\b"},
      {"~\\docs", "~\\docs"},
      {"~docs", "~docs"},
      {"~user/x", "~user/x"},
      {"C:\\~\\x", "C:\\~\\x"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(expandTilde(c.in), c.want) << "input " << c.in;

  // Covers the setting above. Objects are destroyed in reverse order, so this one first restores
  // the tester's profile and the outer one then restores the original value.
  ScopedEnv nonAscii("USERPROFILE", "C:\\Users\\J\xc3\xb6rg");
  EXPECT_EQ(expandTilde("~/x"), "C:\\Users\\J\xc3\xb6rg\\x");
}

TEST(WindowsPath, TildeStaysWithoutAProfile) {
  ScopedEnv profile("USERPROFILE", nullptr);
  EXPECT_EQ(homeDir(), "");
  EXPECT_EQ(expandTilde("~"), "~");
  EXPECT_EQ(expandTilde("~/docs"), "~/docs");
}

TEST(WindowsPath, AbsolutePathsNeedADriveAndARootOrTwoSeparators) {
  struct AbsCase {
    const char* path;
    bool absolute;
  };
  // "\work" still depends on the current drive and "C:work" on that drive's current directory, so
  // neither is absolute; a leading "/work" counts like "\work".
  const AbsCase cases[] = {
      {"C:\\work", true},     {"C:/work", true},     {"z:\\", true},       {"\\\\host\\share", true},
      {"//host/share", true}, {"\\\\?\\C:\\x", true}, {"\\\\.\\pipe\\x", true}, {"/work", false},
      {"\\work", false},      {"C:work", false},     {"work", false},       {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAbsolutePath(c.path), c.absolute) << c.path;
}

// The device forms reach the file system as they are: a file written through "\\?\C:\..." is the
// file of the plain path.
TEST(WindowsPath, DevicePathsReachTheFileSystem) {
  TempDir dir;
  // Windows does not normalise paths behind this prefix, so the rest must already be absolute and
  // use backslashes.
  const std::string device = "\\\\?\\" + dir.path("sub\\deeper");
  ASSERT_EQ(createDirectories(device, 0755), std::nullopt);
  auto err = writeFileAtomic(device + "\\file.txt", "through the device path", 0644, false);
  ASSERT_FALSE(err) << err->text;
  EXPECT_EQ(readFile(dir.path("sub\\deeper\\file.txt")), "through the device path");
  // Taking the parent of a device path must give back the same prefixed directory.
  EXPECT_EQ(dirName(device + "\\file.txt"), device);
}

}  // namespace
}  // namespace quenra::platform
