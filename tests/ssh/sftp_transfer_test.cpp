/*
 * Runs sftpTransfer against a live SSH server and checks what arrives on disk, what is reported
 * per item and how a call ends when it is cancelled or times out. A fixture holds the config, the
 * connection pool and a scratch directory on each side; tests call its transfer() wrapper, which
 * also records the progress reports they read back. Remote files are prepared and inspected
 * through the file system, so only the copy under test goes over SFTP. Many expectations compare
 * whole messages, so rewording an error or summary text fails here. The last test covers the path
 * helpers alone and needs no server.
 */
#include "ssh/sftp_transfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "ssh/sftp_copy.h"
#include "ssh_test_support.h"

namespace quenra::ssh {
namespace {

using namespace std::chrono_literals;
using test::PrivateHome;
using test::readText;
using test::Service;
using test::TempDir;
using test::writeText;
namespace fs = std::filesystem;

// A directory in the test user's home on the server, owned by that user; the test reaches it
// both through SFTP and directly (the server runs on this machine).
class RemoteDir {
 public:
  // The test process creates the directory, so ownership has to be handed over afterwards. The
  // colon with nothing after it makes chown set the group to that user's login group as well.
  explicit RemoteDir(const Service& service) : path_(service.home + "/" + test::uniqueName("quenra-sftp")) {
    fs::create_directories(path_);
    test::run("chown " + service.user + ": " + path_);
    user_ = service.user;
  }
  ~RemoteDir() {
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the destructor, which
    // would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& rel) const { return path_ + "/" + rel; }
  // Creates a file directly in the server's file system, owned by the test user.
  std::string write(const std::string& rel, const std::string& content) const {
    writeText(file(rel), content);
    // The change of owner starts at the top directory because rel may bring new parents with it:
    // "logs/syslog" also needs "logs" to belong to the test user.
    test::run("chown -R " + user_ + ": " + path_);
    return file(rel);
  }

 private:
  std::string path_;
  std::string user_;
};

// One progress report as it was received. The scale is items, not bytes: a single file in flight
// reports a fraction between 0 and 1 of a total of 1.
struct ProgressEvent {
  double progress;
  double total;
  std::string message;
};

// GoogleTest builds a new fixture for each test, so the pool and the recorded events start out
// empty. Members are destroyed in reverse order, which takes the pool down before the remote
// directory and the private home; keep pool declared after them.
class SftpTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QUENRA_REQUIRE_SSH();
    // Both are optionals so that they are built here, after the server check, and not together
    // with the fixture.
    home_.emplace(service.knownHosts);
    remote_.emplace(service);
    cfg = test::configWith({service.server("box")});
  }

  ToolOutcome<SFTPTransferOutput> transfer(const std::string& direction, std::vector<std::string> sources,
                                           const std::string& destination,
                                           const Context& ctx = Context::background(),
                                           std::optional<int64_t> timeout = std::nullopt) {
    ProgressFunc progress = [this](const Context&, double p, double t, const std::string& m) {
      // The mutex stays locked while onProgress runs. A hook must therefore not cause another
      // report through this callback on the same thread, as std::mutex is not recursive.
      std::lock_guard<std::mutex> lock(mu_);
      events.push_back({p, t, m});
      // The hook runs inside the report itself, which lets a test cancel or stall a transfer at a
      // known point in the copy.
      if (onProgress) onProgress(m);
    };
    return sftpTransfer(ctx, cfg, pool, progress,
                        SFTPTransferInput{"box", direction, std::move(sources), destination, timeout});
  }

  // Flattens the items, in their reported order, to one line each so that a test can compare them
  // as text. A copied file gives "a.txt:5"; a failed one adds its code and message, as in
  // "x:0:not_found:not found: x".
  static std::string itemsText(const SFTPTransferOutput& out) {
    std::string text;
    for (const auto& item : out.items) {
      text += item.path + ":" + std::to_string(item.bytes);
      if (item.error) text += ":" + item.error->code + ":" + item.error->message;
      text += "\n";
    }
    return text;
  }

  Service service;
  std::optional<PrivateHome> home_;
  std::optional<RemoteDir> remote_;
  TempDir local_;
  config::Config cfg;
  SSHPool pool;
  std::mutex mu_;
  std::vector<ProgressEvent> events;
  std::function<void(const std::string&)> onProgress;
};

TEST_F(SftpTransferTest, UploadDestinationRules) {
  const std::string a = local_.file("a.txt");
  const std::string b = local_.file("b.txt");
  writeText(a, "alpha");
  writeText(b, "beta!");
  const std::string host = service.host;

  // Into an existing directory, under its base name.
  auto into = transfer("upload", {a}, remote_->path());
  // The streamed text is evaluated only when the assertion fails, so error is dereferenced only
  // when there is no output.
  ASSERT_TRUE(into.output) << into.error->text();
  EXPECT_FALSE(into.error);
  EXPECT_EQ(readText(remote_->file("a.txt")), "alpha");
  EXPECT_EQ(into.output->message, "Uploaded 1/1 items (5 bytes) to " + host + ":" + remote_->path());
  EXPECT_EQ(itemsText(*into.output), "a.txt:5\n");

  // To a path that does not exist: stored under that name (its parents made).
  auto renamed = transfer("upload", {a}, remote_->file("new/dir/renamed.txt"));
  ASSERT_TRUE(renamed.output);
  EXPECT_EQ(readText(remote_->file("new/dir/renamed.txt")), "alpha");

  // Two files go inside the destination, which need not exist.
  auto two = transfer("upload", {a, b}, remote_->file("pair"));
  ASSERT_TRUE(two.output);
  EXPECT_EQ(readText(remote_->file("pair/a.txt")), "alpha");
  EXPECT_EQ(readText(remote_->file("pair/b.txt")), "beta!");
  // Five bytes from each of the two files.
  EXPECT_EQ(two.output->totalBytes, 10);

  // A missing source among several: the other is the only valid one and takes the destination's name.
  auto missing = transfer("upload", {local_.file("missing.txt"), b}, remote_->file("single.txt"));
  ASSERT_TRUE(missing.output);
  // A source that was not found is listed by the full path the caller gave, while a copied one is
  // listed by its base name.
  EXPECT_EQ(itemsText(*missing.output),
            local_.file("missing.txt") + ":0:not_found:not found: " + local_.file("missing.txt") + "\nb.txt:5\n");
  EXPECT_EQ(readText(remote_->file("single.txt")), "beta!");
  // The summary counts the missing source, hence 1/2, whereas the progress total below counts just
  // the one source that could be sent.
  EXPECT_EQ(missing.output->message, "Uploaded 1/2 items (5 bytes) to " + host + ":" + remote_->file("single.txt"));

  // Progress: one completion report per source.
  ASSERT_FALSE(events.empty());
  // events has collected the reports of all four transfers by now, so back() belongs to the last
  // one.
  EXPECT_EQ(events.back().message, "Uploaded b.txt");
  EXPECT_EQ(events.back().progress, 1);
  EXPECT_EQ(events.back().total, 1);
}

// A directory source goes inside the destination under its own name even when the destination does
// not exist yet: src ends up as srv/app/src.
TEST_F(SftpTransferTest, UploadTree) {
  const std::string src = local_.file("src");
  writeText(src + "/main.c", "int main;");
  writeText(src + "/lib/util.c", "util");
  writeText(src + "/lib/deep/x.h", "x");
  // An empty directory is created on the server but gives no item, so it does not show in the
  // counts.
  fs::create_directories(src + "/empty");
  // The two links are treated differently. One to a file is followed and sent as a regular file
  // with the target's 9 bytes; one to a directory is not descended into and becomes a failed item.
  fs::create_symlink(src + "/main.c", src + "/link.c");
  fs::create_symlink(src + "/lib", src + "/linkdir");
  auto out = transfer("upload", {src}, remote_->file("srv/app"));
  ASSERT_TRUE(out.output) << out.error->text();
  EXPECT_FALSE(out.error);
  const std::string items = itemsText(*out.output);
  // Items come in name order, and "link.c" sorts before "linkdir" because '.' is lower than 'd'.
  // Cutting at the linkdir entry leaves the three items ahead of it for an exact comparison.
  EXPECT_EQ(items.substr(0, items.find("src/linkdir")),
            "src/lib/deep/x.h:1\nsrc/lib/util.c:4\nsrc/link.c:9\n");
  EXPECT_NE(items.find("src/linkdir:0:io:error: failed to open local file: open " + src + "/linkdir: is a directory"),
            std::string::npos)
      << items;
  EXPECT_NE(items.find("src/main.c:9\n"), std::string::npos);
  EXPECT_EQ(readText(remote_->file("srv/app/src/lib/deep/x.h")), "x");
  EXPECT_EQ(readText(remote_->file("srv/app/src/link.c")), "int main;");
  EXPECT_TRUE(fs::is_directory(remote_->file("srv/app/src/empty")));
  EXPECT_FALSE(fs::exists(remote_->file("srv/app/src/linkdir")));
  // The bytes are 1 + 4 + 9 + 9 = 23. The failed directory link is the fifth item.
  EXPECT_EQ(out.output->message, "Uploaded 4/5 items (23 bytes) to " + service.host + ":" + remote_->file("srv/app"));
}

TEST_F(SftpTransferTest, SixHundredFilesAreCountedButFiveHundredListed) {
  const std::string dir = local_.file("many");
  // Starting at 1000 gives all names the same length, so name order equals numeric order and f1000
  // is sure to come first.
  for (int i = 0; i < 600; ++i) writeText(dir + "/f" + std::to_string(1000 + i), "12345");
  auto out = transfer("upload", {dir}, remote_->path());
  ASSERT_TRUE(out.output) << out.error->text();
  // The cap applies to the list alone: the total count, the byte sum (600 * 5 = 3000) and the
  // message still cover all the files.
  EXPECT_EQ(out.output->items.size(), 500u);
  ASSERT_TRUE(out.output->truncation);
  EXPECT_TRUE(out.output->truncation->truncated);
  EXPECT_EQ(out.output->truncation->totalCount, 600);
  EXPECT_EQ(out.output->totalBytes, 3000);
  EXPECT_EQ(out.output->message, "Uploaded 600/600 items (3000 bytes) to " + service.host + ":" + remote_->path());
  EXPECT_EQ(out.output->items.front().path, "many/f1000");

  // And back again.
  auto back = transfer("download", {remote_->file("many")}, local_.file("back"));
  ASSERT_TRUE(back.output);
  EXPECT_EQ(back.output->totalBytes, 3000);
  EXPECT_EQ(back.output->truncation->totalCount, 600);
  // f1599 is the last of the 600 and lies beyond the 500 listed, which shows that unlisted files
  // are copied too.
  EXPECT_EQ(readText(local_.file("back/many/f1599")), "12345");
}

TEST_F(SftpTransferTest, DownloadDestinationRules) {
  remote_->write("logs/syslog", "log lines");
  remote_->write("one.txt", "one");
  // Both sources count, so even the single existing file goes inside the (new) destination.
  auto out = transfer("download", {remote_->file("missing"), remote_->file("logs/syslog")}, local_.file("dest"));
  ASSERT_TRUE(out.output) << out.error->text();
  EXPECT_EQ(itemsText(*out.output),
            remote_->file("missing") + ":0:not_found:not found: " + remote_->file("missing") + "\nsyslog:9\n");
  EXPECT_EQ(readText(local_.file("dest/syslog")), "log lines");
  EXPECT_EQ(out.output->message,
            "Downloaded 1/2 items (9 bytes) from " + service.host + " to " + local_.file("dest"));

  // One file: into an existing directory, else under the destination's name.
  auto into = transfer("download", {remote_->file("one.txt")}, local_.file("dest"));
  ASSERT_TRUE(into.output);
  EXPECT_EQ(readText(local_.file("dest/one.txt")), "one");
  auto renamed = transfer("download", {remote_->file("one.txt")}, local_.file("x/renamed.txt"));
  ASSERT_TRUE(renamed.output);
  EXPECT_EQ(readText(local_.file("x/renamed.txt")), "one");

  // New files and directories: 0666 and 0755 before the mask.
  const mode_t old = ::umask(027);
  auto masked = transfer("download", {remote_->file("logs")}, local_.file("masked"));
  ::umask(old);
  ASSERT_TRUE(masked.output);
  // 0755 without the bits of 027 is 0750, and 0666 without them is 0640.
  EXPECT_EQ(fs::status(local_.file("masked/logs")).permissions() & fs::perms::mask, fs::perms(0750));
  EXPECT_EQ(fs::status(local_.file("masked/logs/syslog")).permissions() & fs::perms::mask, fs::perms(0640));
}

TEST_F(SftpTransferTest, RemoteNamesNeverLeaveTheDownloadDirectory) {
  remote_->write("tree/ok.txt", "fine");
  // To the server a backslash is an ordinary character, so each of these is one file name directly
  // in tree. The download treats it as a separator, which turns such a name into a path that can
  // climb.
  remote_->write("tree/..\\evil.txt", "escaped");
  remote_->write("tree/a\\..\\..\\..\\evil2.txt", "escaped");
  remote_->write("tree/sub\\inner.txt", "inside");
  // Two levels below the scratch directory, so a file that climbed out of dest would still land
  // where the walk below finds it.
  const std::string dest = local_.file("dl/inner");
  auto out = transfer("download", {remote_->file("tree")}, dest);
  ASSERT_TRUE(out.output) << out.error->text();
  const std::string items = itemsText(*out.output);
  // Taken as a path, this name leads to dest/evil.txt, which is still inside dest but outside
  // tree; it has to be refused all the same.
  EXPECT_NE(items.find(remote_->file("tree/..\\evil.txt") +
                       ":0:validation:refusing to write outside the download directory: " +
                       remote_->file("tree/..\\evil.txt")),
            std::string::npos)
      << items;
  EXPECT_NE(items.find(remote_->file("tree/a\\..\\..\\..\\evil2.txt") + ":0:validation:"), std::string::npos);
  EXPECT_NE(items.find("tree/ok.txt:4\n"), std::string::npos);
  // The name with the harmless backslash is stored as a file in a new local directory, sub.
  EXPECT_NE(items.find("tree/sub/inner.txt:6\n"), std::string::npos);
  EXPECT_EQ(readText(dest + "/tree/sub/inner.txt"), "inside");
  // Nothing anywhere above the download directory.
  for (const auto& e : fs::recursive_directory_iterator(local_.path())) {
    EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
  }
  // A source whose own name is ".." is refused the same way.
  auto parent = transfer("download", {remote_->file("tree/..")}, dest);
  ASSERT_TRUE(parent.output);
  EXPECT_EQ(itemsText(*parent.output), remote_->file("tree/..") + ":0:validation:refusing to write outside the "
                                                                   "download directory: " +
                                           remote_->file("tree/..") + "\n");
}

TEST_F(SftpTransferTest, NamesThatAreNotUtf8AreReportedReadably) {
  // The byte E9 is not valid UTF-8 at this place. The report shows U+FFFD (EF BF BD) instead,
  // while the local file keeps the raw byte, so the reported path is not always the name on disk.
  remote_->write("odd/caf\xe9.txt", "latin-1 name");
  auto out = transfer("download", {remote_->file("odd")}, local_.file("odd-dl"));
  ASSERT_TRUE(out.output) << out.error->text();
  EXPECT_EQ(itemsText(*out.output), "odd/caf\xEF\xBF\xBD.txt:12\n");
  EXPECT_EQ(readText(local_.file("odd-dl/odd/caf\xe9.txt")), "latin-1 name");
}

TEST_F(SftpTransferTest, FailuresOfSingleItems) {
  remote_->write("f.txt", "data");
  // A regular file stands where the download needs a directory, so creating blocker/sub fails. The
  // message gives both the directory wanted and the path component that stopped it.
  writeText(local_.file("blocker"), "a file where a directory should be");
  auto out = transfer("download", {remote_->file("f.txt")}, local_.file("blocker/sub/f.txt"));
  // A failed item does not fail the call: there is still an output, and the error is attached to
  // the item.
  ASSERT_TRUE(out.output);
  EXPECT_EQ(itemsText(*out.output),
            "f.txt:0:io:error: failed to create local directory " + local_.file("blocker/sub") + ": mkdir " +
                local_.file("blocker") + ": not a directory\n");
  EXPECT_EQ(out.output->message, "Downloaded 0/1 items (0 bytes) from " + service.host + " to " +
                                     local_.file("blocker/sub/f.txt"));

  // A remote destination under a file cannot be made.
  writeText(local_.file("up.txt"), "up");
  auto up = transfer("upload", {local_.file("up.txt")}, remote_->file("f.txt/below/up.txt"));
  ASSERT_TRUE(up.output);
  // Only the start is compared; the reason after the last colon is left open.
  EXPECT_NE(itemsText(*up.output).find("up.txt:0:io:error: failed to create remote directory " +
                                       remote_->file("f.txt/below") + ": "),
            std::string::npos)
      << itemsText(*up.output);
}

// Calls sftpTransfer directly instead of through transfer(), so that the connection name can vary
// and no progress callback is passed. Each case must give an error and no output, unlike a
// transfer whose items fail.
TEST_F(SftpTransferTest, BadInputGetsClearMessages) {
  struct Case {
    SFTPTransferInput in;
    std::string error;
  };
  // Blank text counts as missing, and source indexes start at 0. The string with a NUL needs its
  // explicit length of 3, because building it from the literal alone would stop at "a". The last
  // two cases name the same unknown connection but expect different texts: the upload has no local
  // source to send, while the download has to ask for a connection.
  const std::vector<Case> cases = {
      {{"", "upload", {"a"}, "/d", {}}, "Validation error: the 'connection' parameter is required"},
      {{"box", " ", {"a"}, "/d", {}}, "Validation error: the 'direction' parameter is required"},
      {{"box", "upload", {}, "/d", {}}, "Validation error: the 'sources' parameter requires at least one path"},
      {{"box", "upload", {"a", " "}, "/d", {}}, "Validation error: sources[1] must not be empty"},
      {{"box", "upload", {"a"}, "", {}}, "Validation error: the 'destination' parameter is required"},
      {{"box", "upload", {std::string("a\0b", 3)}, "/d", {}}, "Validation error: sources[0] must not contain a NUL byte"},
      {{"box", "Upload", {"a"}, "/d", {}}, "Validation error: the 'direction' parameter must be 'upload' or 'download'"},
      {{"box", "upload", {"a"}, "/d", 3601}, "Validation error: 'timeout_secs' must be between 1 and 3600, got 3601"},
      {{"nope", "upload", {"/definitely/missing"}, "/d", {}}, "Not found: SSH connection 'nope' not found"},
      {{"nope", "download", {"/x"}, "/d", {}},
       "SSH error: on server 'nope': Not found: connection 'nope' not found (available: box)"},
  };
  for (const auto& c : cases) {
    auto out = sftpTransfer(Context::background(), cfg, pool, nullptr, c.in);
    EXPECT_FALSE(out.output) << c.error;
    ASSERT_TRUE(out.error) << c.error;
    EXPECT_EQ(out.error->text(), c.error);
  }
  // No local source at all: no session, a result with the not-found items.
  auto none = transfer("upload", {local_.file("gone")}, remote_->path());
  ASSERT_TRUE(none.output);
  EXPECT_FALSE(none.error);
  EXPECT_EQ(none.output->message, "Uploaded 0/1 items (0 bytes) to " + service.host + ":" + remote_->path());
}

TEST_F(SftpTransferTest, ProgressAboutOncePerMebibyte) {
  // Five mebibytes are 5242880 bytes, so 120 bytes remain. That tail brings no report of its own:
  // five reports during the copy plus the completion make six.
  writeText(local_.file("five.bin"), std::string(5243000, 'p'));
  auto out = transfer("upload", {local_.file("five.bin")}, remote_->path());
  ASSERT_TRUE(out.output) << out.error->text();
  std::vector<std::string> messages;
  for (const auto& e : events) messages.push_back(e.message);
  ASSERT_EQ(messages.size(), 6u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(messages[i], "Transferring five.bin: " + std::to_string((i + 1) * 1048576) + "/5243000 bytes");
    EXPECT_GT(events[i].progress, 0);
    EXPECT_LT(events[i].progress, 1);
  }
  EXPECT_EQ(messages[5], "Uploaded five.bin");
  EXPECT_EQ(fs::file_size(remote_->file("five.bin")), 5243000u);
}

// Cancelling as soon as the first mebibyte has moved: the call returns at once and neither side
// keeps a partial file.
TEST_F(SftpTransferTest, CancellationLeavesNoPartialFile) {
  const std::string big = local_.file("big.bin");
  // truncate only sets the length, so the file takes almost no time to make, yet it is large
  // enough for the copy to be still running when the first report arrives.
  test::run("truncate -s 200M " + big);
  // Creating the file through write() gives it to the test user; truncate then changes the size
  // and leaves the owner alone.
  remote_->write("remote.bin", "");
  test::run("truncate -s 200M " + remote_->file("remote.bin"));
  for (const std::string direction : {"upload", "download"}) {
    events.clear();
    Context call = Context::background().withCancel();
    // The first report cancels the call from inside the transfer. The hook refers to a context
    // that lives for one pass of the loop, so it is set anew in each pass and cleared after the
    // last.
    onProgress = [&call](const std::string&) { call.cancel(); };
    const auto started = std::chrono::steady_clock::now();
    auto out = direction == "upload" ? transfer("upload", {big}, remote_->path(), call)
                                     : transfer("download", {remote_->file("remote.bin")}, local_.file("got"), call);
    const auto took = std::chrono::steady_clock::now() - started;
    // A cancelled call returns both an output, saying how far it got, and an error.
    ASSERT_TRUE(out.output) << direction;
    ASSERT_TRUE(out.error) << direction;
    EXPECT_EQ(out.error->text(), "context canceled");
    // rfind with position 0 tests for a prefix. The interrupted file counts neither as done nor in
    // the total, hence 0/0.
    EXPECT_EQ(out.output->message.rfind("Cancelled after " + direction + "ing 0/0 items (0 bytes)", 0), 0u)
        << out.output->message;
    EXPECT_LT(took, 5s) << direction;
  }
  EXPECT_FALSE(fs::exists(remote_->file("big.bin")));
  // got did not exist, so the single file would have been written under exactly that name.
  EXPECT_FALSE(fs::exists(local_.file("got")));
  onProgress = nullptr;
}

TEST_F(SftpTransferTest, TheDeadlineBecomesATimeout) {
  writeText(local_.file("slow.bin"), std::string(3 * 1048576, 's'));
  // One report sleeps longer than the one-second timeout, so the deadline passes during the first
  // report, with two of the three mebibytes still to send.
  onProgress = [](const std::string&) { std::this_thread::sleep_for(1200ms); };
  auto out = transfer("upload", {local_.file("slow.bin")}, remote_->path(), Context::background(), 1);
  ASSERT_TRUE(out.output);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->text(), "Timeout: timed out after 1s");
  EXPECT_EQ(out.output->message.rfind("Cancelled after uploading 0/0 items (0 bytes)", 0), 0u) << out.output->message;
  EXPECT_FALSE(fs::exists(remote_->file("slow.bin")));
}

// Trailing and repeated slashes do not count as name parts, and an empty path gives "." as its
// base name. These are plain string functions, so the test uses no fixture and no server.
TEST(SftpPathRulesTest, BaseAndParentNames) {
  EXPECT_EQ(remoteBaseName("/var/log/syslog"), "syslog");
  EXPECT_EQ(remoteBaseName("/var/log/"), "log");
  EXPECT_EQ(remoteBaseName("/"), "/");
  EXPECT_EQ(remoteBaseName(""), ".");
  EXPECT_EQ(remoteBaseName("name"), "name");
  EXPECT_EQ(remoteDirName("/a/b"), "/a");
  EXPECT_EQ(remoteDirName("/a"), "/");
  EXPECT_EQ(remoteDirName("a"), ".");
  EXPECT_EQ(remoteDirName("a//b"), "a");
  EXPECT_EQ(localBaseName("/data/a.txt"), "a.txt");
  EXPECT_EQ(localBaseName("/data/dir/"), "dir");
  EXPECT_EQ(joinRemote("/srv/", "x"), "/srv/x");
  EXPECT_EQ(joinRemote("/srv", "x"), "/srv/x");
  // An empty clean means that the path must be refused because it climbs above its starting point.
  struct Case {
    const char* rel;
    std::optional<std::string> clean;
  };
  // Backslashes become slashes before the dots are resolved, and climbing is judged on the way:
  // "a/../b" stays inside and gives "b", while "a\..\..\x" goes down one level and up two. Only a
  // part that is exactly ".." climbs, so "..." and "..x" are ordinary names.
  const Case cases[] = {
      {"a/b", "a/b"},        {"a\\b", "a/b"},         {"a/./b", "a/b"},        {"a/../b", "b"},
      {"..", std::nullopt},  {"../x", std::nullopt},  {"..\\x", std::nullopt}, {"a\\..\\..\\x", std::nullopt},
      {"a/..", "."},         {"", "."},               {"...", "..."},          {"..x", "..x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanDownloadRelative(c.rel), c.clean) << c.rel;
}

}  // namespace
}  // namespace quenra::ssh
