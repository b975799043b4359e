/*
 * Exercises whole-file writes that go to a temporary file beside the target and are then published
 * under the target's name, along with the no-replace rename and the creation of directory chains.
 * The calls return an error or nothing, so ASSERT_FALSE on a result means success. Tests work in a
 * fresh directory and usually check for leftover temporary files as well as the target, since a
 * failed write must leave neither behind in a changed state. The crash test starts this same
 * binary again as a writer process, which takes over during static initialisation and is then
 * killed.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; the crash test copies the list for its child.
extern char** environ;

namespace quenra::platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// alike here.
std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void writePlain(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

uint32_t modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<uint32_t>(st.st_mode) & 0777;
}

bool isBase36(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "quenra-atomic-XXXXXX").string();
    // mkdtemp() replaces the X's in place, so it needs a writable string, and pattern holds the
    // final path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  const std::string& root() const { return root_; }

  // Names in a directory that look like our temporary files.
  static std::vector<std::string> tempNames(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      size_t marker = name.rfind(".tmp-");
      // For ".report.txt.tmp-k3" marker is 11 and the suffix starts at 16. A marker above 1
      // demands at least one character of the target's name after the leading dot, and rfind()
      // copes with a target that itself contains ".tmp-".
      if (name[0] == '.' && marker != std::string::npos && marker > 1 && isBase36(name.substr(marker + 5))) {
        out.push_back(name);
      }
    }
    return out;
  }

 private:
  std::string root_;
};

class AtomicFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process; a fixed 022 makes the expected bits independent of the
  // caller's setting.
  void SetUp() override { oldMask_ = ::umask(022); }
  void TearDown() override {
    ::umask(oldMask_);
    // A hook left behind would run in the next test's write.
    testing::setBeforePublishHook(nullptr);
  }
  TempDir dir_;
  mode_t oldMask_ = 0;
};

TEST_F(AtomicFileTest, NewFileGetsContentAndBitsReducedByUmask) {
  const std::string target = dir_.path("report.txt");
  ASSERT_FALSE(writeFileAtomic(target, "hello\r\nworld", 0644, false));
  EXPECT_EQ(readAll(target), "hello\r\nworld");
  EXPECT_EQ(modeOf(target), 0644u);

  const std::string other = dir_.path("group.txt");
  ASSERT_FALSE(writeFileAtomic(other, "", 0666, true));
  EXPECT_EQ(readAll(other), "");
  EXPECT_EQ(modeOf(other), 0644u);  // 0666 minus the umask 022
  EXPECT_TRUE(TempDir::tempNames(dir_.root()).empty());
}

TEST_F(AtomicFileTest, OverwriteKeepsTheExistingBitsExactly) {
  // None of these equals the requested 0644, and the umask would turn 0777 into 0755, so the old
  // bits have to be applied explicitly. With 0444 the old file is replaced although its mode
  // forbids writing.
  for (uint32_t bits : {0600u, 0444u, 0755u, 0640u, 0777u}) {
    SCOPED_TRACE(bits);
    const std::string target = dir_.path("kept-" + std::to_string(bits));
    writePlain(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), bits), 0);
    ASSERT_FALSE(writeFileAtomic(target, "new content", 0644, true));
    EXPECT_EQ(readAll(target), "new content");
    EXPECT_EQ(modeOf(target), bits);
  }
}

TEST_F(AtomicFileTest, OverwriteThroughSymlinkWritesTheFinalTargetAndKeepsTheLinks) {
  const std::string real = dir_.path("real.txt");
  writePlain(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const std::string middle = dir_.path("middle");
  const std::string link = dir_.path("link");
  fs::create_symlink(real, middle);
  // The text "middle" counts from the link's own directory, not from the working directory.
  fs::create_symlink("middle", link);  // relative, two hops

  ASSERT_FALSE(writeFileAtomic(link, "through the link", 0644, true));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_TRUE(fs::is_symlink(middle));
  EXPECT_EQ(fs::read_symlink(link), "middle");
  EXPECT_EQ(readAll(real), "through the link");
  EXPECT_EQ(modeOf(real), 0600u);
  EXPECT_TRUE(TempDir::tempNames(dir_.root()).empty());
}

TEST_F(AtomicFileTest, OverwriteThroughDanglingSymlinkFailsAndLeavesTheLink) {
  const std::string link = dir_.path("dangling");
  fs::create_symlink(dir_.path("missing"), link);
  auto err = writeFileAtomic(link, "x", 0644, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err->kind, WriteErrorKind::AlreadyExists);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(dir_.path("missing")));
}

TEST_F(AtomicFileTest, WithoutOverwriteAnythingAtTheTargetIsAlreadyExists) {
  const std::string file = dir_.path("file");
  writePlain(file, "old");
  fs::create_directory(dir_.path("dir"));
  // A dangling link still occupies the name, so a check that follows links would wrongly find the
  // target free.
  fs::create_symlink(dir_.path("nowhere"), dir_.path("dangling"));
  fs::create_symlink(file, dir_.path("link-to-file"));

  for (const char* name : {"file", "dir", "dangling", "link-to-file"}) {
    SCOPED_TRACE(name);
    auto err = writeFileAtomic(dir_.path(name), "new", 0644, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, WriteErrorKind::AlreadyExists) << err->text;
  }
  EXPECT_EQ(readAll(file), "old");
  EXPECT_TRUE(fs::is_directory(dir_.path("dir")));
  EXPECT_TRUE(fs::is_symlink(dir_.path("dangling")));
  EXPECT_FALSE(fs::exists(dir_.path("nowhere")));
  EXPECT_TRUE(TempDir::tempNames(dir_.root()).empty());
}

// The temporary file sits beside the target under the documented name while it is written.
TEST_F(AtomicFileTest, TemporaryFileIsBesideTheTarget) {
  static std::vector<std::string> seen;
  seen.clear();
  testing::setBeforePublishHook([](const std::string& target) {
    seen = TempDir::tempNames(target.substr(0, target.rfind('/')));
  });
  ASSERT_FALSE(writeFileAtomic(dir_.path("report.txt"), "x", 0644, false));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rfind(".report.txt.tmp-", 0), 0u) << seen[0];
  EXPECT_TRUE(TempDir::tempNames(dir_.root()).empty());
}

// A file that appears between the existence check and the final step must survive.
TEST_F(AtomicFileTest, FileAppearingDuringWriteWithoutOverwriteIsNotReplaced) {
  // The hook runs just before the final step, so an earlier existence check cannot see this file
  // and the final step itself has to refuse.
  testing::setBeforePublishHook([](const std::string& target) {
    std::ofstream(target, std::ios::binary) << "competitor";
  });
  const std::string target = dir_.path("raced.txt");
  auto err = writeFileAtomic(target, "ours", 0644, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, WriteErrorKind::AlreadyExists) << err->text;
  EXPECT_EQ(readAll(target), "competitor");
  EXPECT_TRUE(TempDir::tempNames(dir_.root()).empty());
}

TEST_F(AtomicFileTest, RenameNoReplaceRefusesAnExistingTarget) {
  const std::string source = dir_.path("source");
  const std::string target = dir_.path("target");
  writePlain(source, "new");
  writePlain(target, "old");
  auto err = renameNoReplace(source, target);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, WriteErrorKind::AlreadyExists);
  EXPECT_EQ(readAll(target), "old");
  EXPECT_EQ(readAll(source), "new");

  ASSERT_EQ(::unlink(target.c_str()), 0);
  ASSERT_FALSE(renameNoReplace(source, target));
  EXPECT_EQ(readAll(target), "new");
  EXPECT_FALSE(fs::exists(source));
}

TEST_F(AtomicFileTest, DirectoryInTheWayWithOverwriteFailsWithoutLeftovers) {
  const std::string target = dir_.path("busy");
  fs::create_directory(target);
  writePlain(target + "/inside", "keep");
  auto err = writeFileAtomic(target, "x", 0644, true);
  ASSERT_TRUE(err);
  EXPECT_NE(err->kind, WriteErrorKind::AlreadyExists);
  EXPECT_EQ(readAll(target + "/inside"), "keep");
  EXPECT_TRUE(TempDir::tempNames(dir_.root()).empty());
}

TEST_F(AtomicFileTest, MissingDirectoryFails) {
  auto err = writeFileAtomic(dir_.path("no/such/dir/file"), "x", 0644, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, WriteErrorKind::NotFound) << err->text;
}

// Makes a directory refuse new entries: by its mode for ordinary users, by the immutable flag for
// root (which ignores modes).
class UnwritableDir {
 public:
  explicit UnwritableDir(std::string dir) : dir_(std::move(dir)) {
    if (::geteuid() != 0) {
      ok_ = ::chmod(dir_.c_str(), 0555) == 0;
      return;
    }
    // The flag is read and set through an open descriptor. If the file system or the privileges do
    // not allow it, ok_ stays false and the test is skipped.
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      ok_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
      immutable_ = ok_;
    }
    ::close(fd);
  }
  // The guard is a local of the test, so this runs before the fixture's TempDir removes the tree,
  // which an immutable directory would prevent.
  ~UnwritableDir() {
    if (!ok_) return;
    if (!immutable_) {
      ::chmod(dir_.c_str(), 0755);
      return;
    }
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_ = false;
  bool immutable_ = false;
};

TEST_F(AtomicFileTest, UnwritableDirectoryIsPermissionDeniedAndTargetUntouched) {
  const std::string locked = dir_.path("locked");
  fs::create_directory(locked);
  writePlain(locked + "/existing", "old");
  UnwritableDir guard(locked);
  if (!guard.ok()) GTEST_SKIP() << "cannot make a directory unwritable here";
  // The existing file's own mode is not changed; replacing it fails because the temporary file
  // needs a new entry in the directory.
  for (bool overwrite : {false, true}) {
    const std::string name = overwrite ? "/existing" : "/new";
    auto err = writeFileAtomic(locked + name, "x", 0644, overwrite);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->kind, WriteErrorKind::PermissionDenied) << err->text;
  }
  EXPECT_EQ(readAll(locked + "/existing"), "old");
  EXPECT_TRUE(TempDir::tempNames(locked).empty());
}

// A write that fails half way (here: the file-size limit) removes the temporary file and leaves
// the old content.
TEST_F(AtomicFileTest, FailedWriteRemovesTheTemporaryFile) {
  const std::string target = dir_.path("big");
  writePlain(target, "old");
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default; when it is ignored,
  // write() fails with EFBIG instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowering just the soft limit allows it to be raised again afterwards. Of the 5000 bytes at
  // most 1000 fit.
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto err = writeFileAtomic(target, std::string(5000, 'x'), 0644, true);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  // The assertions wait until limit and handler are restored, since a failing ASSERT returns at
  // once and would leave both changed for later tests.
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("write "), std::string::npos) << err->text;
  EXPECT_EQ(readAll(target), "old");
  EXPECT_TRUE(TempDir::tempNames(dir_.root()).empty());
}

TEST_F(AtomicFileTest, CreateDirectoriesMakesTheChainAndRefusesAFileInTheWay) {
  const std::string deep = dir_.path("a/b/c");
  ASSERT_FALSE(createDirectories(deep, 0755));
  EXPECT_TRUE(fs::is_directory(deep));
  EXPECT_EQ(modeOf(dir_.path("a")), 0755u);
  EXPECT_FALSE(createDirectories(deep, 0755));  // existing is fine

  writePlain(dir_.path("plain"), "");
  auto err = createDirectories(dir_.path("plain/sub"), 0755);
  ASSERT_TRUE(err);
  EXPECT_NE(err->text.find("not a directory"), std::string::npos) << err->text;
}

TEST(AtomicFileNames, TempSuffixIsBase36) {
  for (int i = 0; i < 200; ++i) {
    std::string suffix = randomTempSuffix();
    // 36^12 is below 2^64, so a 64-bit number can need 13 digits but not more.
    EXPECT_TRUE(isBase36(suffix) && suffix.size() <= 13) << suffix;  // 36^13 > 2^64
  }
  EXPECT_NE(randomTempSuffix(), randomTempSuffix());
  EXPECT_EQ(tempFilePrefix("report.txt"), ".report.txt.tmp-");
}

// ---- crash safety ---------------------------------------------------------------------------
//
// A child process rewrites a few files again and again until it is killed with SIGKILL. Every
// version of a file is one repeated letter with a length that encodes the version, so a target that
// mixes two versions, or is cut short, is recognised.

constexpr const char* kCrashWriterEnv = "QUENRA_ATOMIC_CRASH_WRITER";
constexpr int kCrashTargets = 6;
constexpr size_t kCrashBaseSize = 200000;

// Version 3 is 200021 times 'd'. Letters recur after 26 versions, but the lengths differ: 0 and 26
// both use 'a', with 200000 and 200182 bytes.
std::string crashContent(int version) {
  return std::string(kCrashBaseSize + static_cast<size_t>(version) * 7, static_cast<char>('a' + version % 26));
}

// -1 when the content is not exactly one version.
int crashVersionOf(const std::string& content) {
  // The size test comes first because the unsigned subtraction would wrap for shorter content.
  // Length alone is not enough: version 3 cut by 7 bytes is as long as version 2, but its letters
  // are 'd' instead of 'c', so the comparison below gives -1.
  if (content.size() < kCrashBaseSize || (content.size() - kCrashBaseSize) % 7 != 0) return -1;
  int version = static_cast<int>((content.size() - kCrashBaseSize) / 7);
  return content == crashContent(version) ? version : -1;
}

std::string crashTarget(const std::string& dir, int i) { return dir + "/target-" + std::to_string(i); }

// Runs in the child before the tests start: when the variable is set, this process is the writer.
[[maybe_unused]] const bool crashWriterRan = [] {
  // This initialiser runs before main(), so writeFileAtomic() must not depend on globals that are
  // set up later. In the writer the lambda does not return, and no test starts.
  const char* dir = std::getenv(kCrashWriterEnv);
  if (dir == nullptr) return false;
  for (int version = 1;; ++version) {
    for (int i = 0; i < kCrashTargets; ++i) {
      // Exit status 2 tells the parent that a write failed, as opposed to a death by signal.
      if (writeFileAtomic(crashTarget(dir, i), crashContent(version), 0644, true)) _exit(2);
    }
  }
}();

TEST(AtomicFileCrash, KilledWriterLeavesOldOrNewContentNeverAMix) {
  TempDir dir;
  for (int i = 0; i < kCrashTargets; ++i) writePlain(crashTarget(dir.root(), i), crashContent(0));

  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string envEntry = std::string(kCrashWriterEnv) + "=" + dir.root();
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(envEntry.data());
  env.push_back(nullptr);
  // Excludes every test, so a child that did not become the writer would end without spawning
  // children of its own.
  std::string filter = "--gtest_filter=-*";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, env.data()), 0);

  // Let the writer get going, then kill it at an arbitrary point of a write.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each pass writes the last target last, so once it shows version 3 the others have reached at
  // least 3. The time limit stops the wait if the writer hangs or has died.
  while (crashVersionOf(readAll(crashTarget(dir.root(), kCrashTargets - 1))) < 3 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(37));
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Waiting also ensures that the writer is gone before its files are read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with status " << status;

  for (int i = 0; i < kCrashTargets; ++i) {
    SCOPED_TRACE(i);
    std::string content = readAll(crashTarget(dir.root(), i));
    int version = crashVersionOf(content);
    EXPECT_GE(version, 0) << "mixed or cut content of " << content.size() << " bytes";
    // A target still at version 0 or 1 would mean that the writer barely ran. Temporary files are
    // not checked, because a killed process cannot remove its own; TempDir clears them away.
    EXPECT_GE(version, 2);
  }
}

}  // namespace
}  // namespace quenra::platform
