// Files, directory listings, spill files and the environment on Windows.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/format.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/process_output_file.h"
#include "windows_test_support.h"

namespace quenra::platform {
namespace {

using namespace std::chrono;
using namespace windows_test;

// Adds the distance from 1601 to the Unix epoch, in 100 ns ticks, to the time since 1970. Times
// before 1970 work too: 1965-06-30 12:00 is -142171200 seconds, or -1421712000000000 ticks, and
// the sum 115023024000000000 is still positive.
void setModificationTime(const std::string& path, system_clock::time_point t) {
  // FILETIME counts 100 ns ticks since 1601.
  const int64_t ticks = duration_cast<nanoseconds>(t.time_since_epoch()).count() / 100 + 116444736000000000LL;
  // FILETIME holds the count as two 32-bit halves, low half first. The shift is done on the
  // unsigned value.
  FILETIME ft{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32)};
  // The right to write attributes is enough for SetFileTime, and the backup flag is what lets
  // CreateFile open a directory as well as a file.
  HANDLE h = CreateFileW(toUtf16(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  // A failed ASSERT leaves only this helper, not the test that called it; the test goes on and
  // fails at its time comparison.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
}

// The file time of a whole-second clock time.
FileTime fileTimeOf(system_clock::time_point t) {
  // The fraction is fixed at 0, so this fits only times without a part below one second.
  return FileTime{duration_cast<seconds>(t.time_since_epoch()).count(), 0};
}

TEST(WindowsFiles, StatTellsFilesFromDirectoriesWithSizeAndTime) {
  TempDir dir;
  writeFile(dir.path("five.txt"), "12345");
  ASSERT_TRUE(CreateDirectoryW(toUtf16(dir.path("sub")).c_str(), nullptr));
  const system_clock::time_point when = sys_days{year{2021} / 3 / 4} + 5h + 6min + 7s;
  setModificationTime(dir.path("five.txt"), when);

  // Following links or not makes no difference for plain files and directories, so both functions
  // must give the same answers here.
  for (auto stat : {statPath, lstatPath}) {
    auto file = stat(dir.path("five.txt"));
    ASSERT_TRUE(file) << file.error().text;
    EXPECT_EQ(file->type, EntryType::File);
    EXPECT_EQ(file->size, 5);
    EXPECT_EQ(file->modTime, fileTimeOf(when));
    auto sub = stat(dir.path("sub"));
    ASSERT_TRUE(sub) << sub.error().text;
    EXPECT_EQ(sub->type, EntryType::Directory);
  }
}

TEST(WindowsFiles, ModificationTimesBefore1970) {
  TempDir dir;
  writeFile(dir.path("old.txt"), "x");
  // Lies before the Unix epoch, so the seconds in FileTime must come out negative: -142171200.
  const system_clock::time_point when = sys_days{year{1965} / 6 / 30} + 12h;
  setModificationTime(dir.path("old.txt"), when);
  auto stat = statPath(dir.path("old.txt"));
  ASSERT_TRUE(stat) << stat.error().text;
  EXPECT_EQ(stat->modTime, fileTimeOf(when));
  std::vector<DirEntry> entries;
  // A listing entry can carry its own stat, which is a second way for the time to reach the caller
  // and needs the same conversion from the file time.
  ASSERT_EQ(listDirectory(dir.root(), entries), std::nullopt);
  ASSERT_EQ(entries.size(), 1u);
  // The stat of an entry is optional, so it is checked before it is read.
  ASSERT_TRUE(entries[0].stat);
  EXPECT_EQ(entries[0].stat->modTime, fileTimeOf(when));
}

TEST(WindowsFiles, MissingAndBadPathsAreErrorsWithTheSystemMessage) {
  TempDir dir;
  writeFile(dir.path("file"), "x");
  struct Case {
    std::string path;
    FsErrorKind kind;
    DWORD code;
  };
  // Windows tells a missing last element (file not found) from a missing directory on the way
  // (path not found). Both must map to NotFound. The last row uses characters that are not allowed
  // in Windows file names.
  const Case cases[] = {
      {dir.path("missing"), FsErrorKind::NotFound, ERROR_FILE_NOT_FOUND},
      {dir.path("missing\\deeper"), FsErrorKind::NotFound, ERROR_PATH_NOT_FOUND},
      {dir.path("file\\below-a-file"), FsErrorKind::Other, 0},
      {"C:\\bad<name>?", FsErrorKind::Other, 0},
  };
  for (const auto& c : cases) {
    auto stat = statPath(c.path);
    ASSERT_FALSE(stat) << c.path;
    // The message names the system call, then the path exactly as the caller gave it, then the
    // system's text.
    EXPECT_TRUE(stat.error().text.starts_with("CreateFile " + c.path + ": ")) << stat.error().text;
    // Rows with code 0 check the failure and the message's beginning, but neither the error kind
    // nor the system's wording.
    if (c.code != 0) {
      EXPECT_EQ(stat.error().kind, c.kind) << c.path;
      EXPECT_TRUE(stat.error().text.ends_with(systemErrorText(c.code))) << stat.error().text;
    }
    // Opening for reading and listing must refuse the same paths, not just stat.
    EXPECT_FALSE(ReadOnlyFile::open(c.path)) << c.path;
    std::vector<DirEntry> entries;
    EXPECT_TRUE(listDirectory(c.path, entries).has_value()) << c.path;
  }
}

TEST(WindowsFiles, ListingGivesNamesTypesAndSizes) {
  TempDir dir;
  writeFile(dir.path("b.txt"), "bb");
  // The accented letter takes two bytes in UTF-8. The name must come back in that encoding, and
  // the same two bytes as content explain the size 2 expected below.
  writeFile(dir.path("caf\xc3\xa9.txt"), "\xc3\xa9");
  writeFile(dir.path(".hidden"), "");
  ASSERT_TRUE(CreateDirectoryW(toUtf16(dir.path("a-dir")).c_str(), nullptr));

  auto reader = DirectoryReader::open(dir.root());
  ASSERT_TRUE(reader) << reader.error().text;
  std::vector<DirEntry> entries;
  ASSERT_EQ(reader->readAll(entries), std::nullopt);
  // The listing order is up to the file system, so the entries are sorted by bytes, which puts the
  // dot first, then a, b and c.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  // Four also means that "." and ".." are left out, and it keeps the index into want within range.
  ASSERT_EQ(entries.size(), 4u);
  struct Want {
    std::string name;
    EntryType type;
    int64_t size;
  };
  const Want want[] = {{".hidden", EntryType::File, 0},
                       {"a-dir", EntryType::Directory, 0},
                       {"b.txt", EntryType::File, 2},
                       {"caf\xc3\xa9.txt", EntryType::File, 2}};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].type, want[i].type) << want[i].name;
    auto stat = reader->lstatEntry(entries[i], dir.path(entries[i].name));
    ASSERT_TRUE(stat) << stat.error().text;
    EXPECT_EQ(stat->type, want[i].type);
    // The size is compared for files only; what a directory reports as its size is left open.
    if (want[i].type == EntryType::File) {
      EXPECT_EQ(stat->size, want[i].size) << want[i].name;
    }
  }
  EXPECT_EQ(probeDirectory(dir.root()), std::nullopt);

  std::vector<DirEntry> none;
  // Made only after the listing above, so it does not disturb the count of four entries.
  ASSERT_TRUE(CreateDirectoryW(toUtf16(dir.path("empty")).c_str(), nullptr));
  EXPECT_EQ(listDirectory(dir.path("empty"), none), std::nullopt);
  EXPECT_TRUE(none.empty());
}

TEST(WindowsFiles, ReadingAndRewinding) {
  TempDir dir;
  // With the three bytes of "end" the file has 200003 bytes. Buffers of 65536 need at least four
  // reads (three full ones make 196608, 3395 remain), so the loop must join several pieces.
  std::string content(200000, 'x');
  content += "end";
  writeFile(dir.path("big.bin"), content);
  auto file = ReadOnlyFile::open(dir.path("big.bin"));
  ASSERT_TRUE(file) << file.error().text;
  std::string got;
  char buffer[65536];
  for (;;) {
    auto n = file->read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error().text;
    // A successful read of 0 bytes is the end of the file; failures arrive as an error instead.
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, content);
  ASSERT_TRUE(file->rewind());
  // The loop stopped at the end of the file, so bytes can come only if the rewind moved the
  // position back to the start.
  auto n = file->read(buffer, 5);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "xxxxx");

  // A file that another program writes to can still be read.
  HANDLE writer = CreateFileW(toUtf16(dir.path("big.bin")).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  // Windows checks sharing in both directions: the open succeeds only if ReadOnlyFile itself
  // allows others to write, because a writer already has the file open.
  EXPECT_TRUE(ReadOnlyFile::open(dir.path("big.bin")));
  CloseHandle(writer);
}

TEST(WindowsFiles, ResolveSymlinksGivesTheFinalPlainPath) {
  TempDir dir;
  ASSERT_TRUE(CreateDirectoryW(toUtf16(dir.path("sub")).c_str(), nullptr));
  auto resolved = resolveSymlinks(dir.path("sub\\..\\sub"));
  ASSERT_TRUE(resolved) << resolved.error().text;
  // Without the "\\?\" prefix the system reports it with.
  EXPECT_FALSE(resolved->starts_with("\\\\?\\")) << *resolved;
  // Names ignore case on Windows, and the resolved path may be spelled with other capitals than
  // the TempDir's path.
  EXPECT_EQ(toLower(*resolved), toLower(dir.path("sub")));
  EXPECT_FALSE(resolveSymlinks(dir.path("missing")));
}

TEST(WindowsFiles, SymbolicLinksAreReportedAsLinks) {
  QUENRA_SKIP_UNDER_WINE("creates no symbolic links");
  TempDir dir;
  writeFile(dir.path("real.txt"), "x");
  // The link is made with absolute paths for both ends, so the test does not depend on the current
  // directory.
  if (!CreateSymbolicLinkW(toUtf16(dir.path("link.txt")).c_str(), toUtf16(dir.path("real.txt")).c_str(),
                           SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    GTEST_SKIP() << "symbolic links need developer mode or a privilege here";
  }
  auto link = lstatPath(dir.path("link.txt"));
  ASSERT_TRUE(link) << link.error().text;
  EXPECT_EQ(link->type, EntryType::Symlink);
  // The same path seen through statPath gives the type of the file behind the link, while
  // lstatPath above stopped at the link itself.
  auto target = statPath(dir.path("link.txt"));
  ASSERT_TRUE(target) << target.error().text;
  EXPECT_EQ(target->type, EntryType::File);
  auto resolved = resolveSymlinks(dir.path("link.txt"));
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_EQ(toLower(*resolved), toLower(dir.path("real.txt")));
}

TEST(WindowsSpillFiles, CreatedExclusivelyWrittenAndSynced) {
  TempDir dir;
  const std::string spill = dir.path("output\\deeper");
  ASSERT_TRUE(createDirectories(spill));
  ASSERT_TRUE(createDirectories(spill)) << "an existing directory is no error";
  const std::string path = spill + "\\stdout_1.txt";

  // Starts as true so that the false expected below proves that createExclusive wrote the flag.
  bool exists = true;
  auto file = OutputFile::createExclusive(path, &exists);
  ASSERT_TRUE(file) << file.error().text();
  EXPECT_FALSE(exists);
  EXPECT_TRUE(file->isOpen());
  ASSERT_TRUE(file->write("first "));
  // A large second piece checks that a long write is completed and appended after "first " rather
  // than replacing it.
  ASSERT_TRUE(file->write(std::string(100000, 'y')));
  ASSERT_TRUE(file->sync());
  ASSERT_TRUE(file->close());
  EXPECT_FALSE(file->isOpen());
  EXPECT_EQ(readFile(path), "first " + std::string(100000, 'y'));
  EXPECT_FALSE(file->write("late")) << "a closed file takes no more bytes";
  EXPECT_TRUE(file->close()) << "closing twice is no error";

  // The path is taken now, so the call must fail, raise the flag and leave the content alone. The
  // flag lets a caller tell a taken name from other failures.
  auto again = OutputFile::createExclusive(path, &exists);
  ASSERT_FALSE(again);
  EXPECT_TRUE(exists);
  EXPECT_TRUE(again.error().text().ends_with(systemErrorText(ERROR_FILE_EXISTS))) << again.error().text();
  EXPECT_EQ(readFile(path), "first " + std::string(100000, 'y')) << "an existing file is never opened";

  ASSERT_TRUE(removeFile(path));
  // Removing a file that is no longer there is an error, unlike creating a directory that exists.
  auto gone = removeFile(path);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().ends_with(systemErrorText(ERROR_FILE_NOT_FOUND))) << gone.error().text();
}

TEST(WindowsSpillFiles, DirectoryFailuresAreErrors) {
  TempDir dir;
  writeFile(dir.path("file"), "x");
  auto blocked = createDirectories(dir.path("file\\output"));
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().text().find(dir.path("file")), std::string::npos) << blocked.error().text();
  bool exists = true;
  auto noDir = OutputFile::createExclusive(dir.path("missing\\x.txt"), &exists);
  ASSERT_FALSE(noDir);
  // A missing parent directory must not be reported as a name already in use: trying another file
  // name there would not help.
  EXPECT_FALSE(exists);
  EXPECT_TRUE(noDir.error().text().ends_with(systemErrorText(ERROR_PATH_NOT_FOUND))) << noDir.error().text();
}

TEST(WindowsEnvironment, VariablesRoundTripInUtf8) {
  setEnv("QUENRA_ENV_TEST", "J\xc3\xb6rg \xe6\x97\xa5");
  EXPECT_EQ(getEnv("QUENRA_ENV_TEST"), "J\xc3\xb6rg \xe6\x97\xa5");
  EXPECT_EQ(getEnv("quenra_env_test"), "J\xc3\xb6rg \xe6\x97\xa5") << "names ignore case";
  // An empty value and a variable that was never set both read as "", so getEnv alone cannot tell
  // them apart.
  setEnv("QUENRA_ENV_TEST", "");
  EXPECT_EQ(getEnv("QUENRA_ENV_TEST"), "");
  EXPECT_EQ(getEnv("QUENRA_NEVER_SET"), "");
}

TEST(WindowsEnvironment, SearchPathListsAndKnownDirectories) {
  EXPECT_EQ(pathListSeparator(), ';');
  // Quotes protect a semicolon and are dropped from the result, so "C:\b;c" stays one entry. The
  // empty piece between two semicolons is kept as an empty entry.
  EXPECT_EQ(splitPathList("C:\\a;\"C:\\b;c\";;D:\\d"), (std::vector<std::string>{"C:\\a", "C:\\b;c", "", "D:\\d"}));
  // An empty list gives no entries at all, not one empty entry.
  EXPECT_TRUE(splitPathList("").empty());

  {
    // The inner block ends this setting before the variable is removed for the second half.
    ScopedEnv local("LOCALAPPDATA", "C:\\Users\\t\\AppData\\Local");
    EXPECT_EQ(knownBinDirs("C:\\Users\\t"),
              (std::vector<std::string>{"C:\\Users\\t\\.local\\bin", "C:\\Users\\t\\.cargo\\bin",
                                        "C:\\Users\\t\\AppData\\Local\\Microsoft\\WinGet\\Links",
                                        "C:\\Users\\t\\scoop\\shims"}));
  }
  // Without the variable only the WinGet directory drops out; the others keep their order.
  ScopedEnv noLocal("LOCALAPPDATA", nullptr);
  EXPECT_EQ(knownBinDirs("C:\\Users\\t"), (std::vector<std::string>{"C:\\Users\\t\\.local\\bin", "C:\\Users\\t\\.cargo\\bin",
                                                                    "C:\\Users\\t\\scoop\\shims"}));
  TempDir dir;
  writeFile(dir.path("file"), "x");
  EXPECT_TRUE(isDirectory(dir.root()));
  EXPECT_FALSE(isDirectory(dir.path("file")));
  // A missing path is simply not a directory; the function returns a plain false for it.
  EXPECT_FALSE(isDirectory(dir.path("missing")));
}

}  // namespace
}  // namespace quenra::platform
