/*
 * Copies one file or a whole directory tree between the local disk and an SFTP session, and works
 * out the names on both sides. The tree functions walk with an explicit stack, map each entry to a
 * source and a destination path, and pass files to uploadFile or downloadFile, which pump the
 * bytes through the client and feed a ProgressCounter made for that one file. Results gather in
 * the caller's items and bytes: a file that fails becomes an item with an error and the walk goes
 * on, unless the context has ended, which aborts it.
 */
#include "ssh/sftp_copy.h"

#include <algorithm>
#include <chrono>

#include "core/format.h"
#include "platform/atomic_file.h"
#include "platform/fs.h"
#include "platform/path.h"
#include "platform/process_output_file.h"
#include "platform/transfer_file.h"

namespace quenra::ssh {

namespace {

// Closing and removing a file that failed still gets this long after the call has ended.
constexpr std::chrono::seconds kCleanupGrace{2};

// "/" separates everywhere, but "\" only where the platform uses it; elsewhere it is an ordinary
// character of a file name.
bool isLocalSeparator(char c) { return c == '/' || (platform::pathSeparator() == '\\' && c == '\\'); }

Error wrapText(const std::string& prefix, const Error& cause) { return Error::wrap(prefix + cause.text(), cause); }

Error fsError(const platform::FsError& e) { return Error::plain(e.text); }

ItemError ioItemError(const Error& e) { return ItemError{"io", "error: " + e.text()}; }

}  // namespace

// With full chunks of 64 KiB the first report comes at the sixteenth. A tail shorter than the step
// brings no report, so the end of a source is announced by the caller.
void ProgressCounter::advance(int64_t bytes) {
  bytes_ += bytes;
  if (!progress_.report || bytes_ - lastReport_ < kProgressStep) return;
  lastReport_ = bytes_;
  // Progress is measured in sources, with the current file as a fraction: source index 1 with 3
  // MiB of 4 MiB moved gives 1.75. A total of 0 leaves the fraction out, which also avoids
  // dividing by zero.
  double done = static_cast<double>(progress_.sourceIndex);
  if (total_ > 0) done += static_cast<double>(bytes_) / static_cast<double>(total_);
  progress_.report(ctx_, done, static_cast<double>(progress_.sourceCount),
                   strprintf("Transferring %s: %lld/%lld bytes", fileName_.c_str(), static_cast<long long>(bytes_),
                             static_cast<long long>(total_)));
}

std::string localBaseName(std::string_view path) {
  while (path.size() > 1 && isLocalSeparator(path.back())) path.remove_suffix(1);
  size_t cut = path.size();
  while (cut > 0 && !isLocalSeparator(path[cut - 1])) --cut;
  // Trailing separators are gone by now, so the cut is still at the end only for an empty path or
  // a lone separator: "" gives "." and "/" stays "/".
  if (cut == path.size()) return path.empty() ? "." : std::string(path);
  return std::string(path.substr(cut));
}

std::string remoteBaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string remoteDirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Doubled slashes before the name go too: "a//b" is cut to "a/" and then to "a". For "/a" the
  // cut leaves nothing, which stands for the root.
  std::string_view dir = path.substr(0, slash);
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

std::string joinRemote(std::string_view dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') return std::string(dir) + std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// Splits at both separators and keeps the accepted names on a stack that ".." pops; a pop with
// nothing left would climb above the start and refuses the whole path. "a/./b\..\c" gives "a/c",
// while "a\..\..\x" gives nullopt. A leading slash only yields an empty name, which is dropped, so
// the result is always relative.
std::optional<std::string> cleanDownloadRelative(std::string_view rel) {
  std::vector<std::string> parts;
  std::string part;
  auto take = [&]() -> bool {
    if (part.empty() || part == ".") {
    } else if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else {
      // A drive or stream name would leave the directory on Windows.
      if (platform::pathSeparator() == '\\' && part.find(':') != std::string::npos) return false;
      parts.push_back(part);
    }
    part.clear();
    return true;
  };
  for (char c : rel) {
    if (c == '/' || c == '\\') {
      if (!take()) return std::nullopt;
    } else {
      part.push_back(c);
    }
  }
  // No separator follows the last name, so it is taken here; without this call a trailing ".."
  // would go unchecked.
  if (!take()) return std::nullopt;
  if (parts.empty()) return std::string(".");
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

std::string outsideDownloadMessage(std::string_view remotePath) {
  return "refusing to write outside the download directory: " + std::string(remotePath);
}

// The size only serves the progress reports. The result is the number of bytes the server
// confirmed, even if the file has changed length since it was measured.
Result<int64_t> uploadFile(const Context& ctx, SftpClient& sftp, const std::string& localPath,
                           const std::string& remotePath, int64_t size, const TransferProgress& progress) {
  const std::string parent = remoteDirName(remotePath);
  // A bare file name has the parent ".", the directory the session is already in, so there is
  // nothing to create.
  if (!parent.empty() && parent != ".") {
    if (auto made = sftp.mkdirAll(ctx, parent); !made) {
      return fail(wrapText("failed to create remote directory " + parent + ": ", made.error()));
    }
  }
  // The local file is opened first because opening the remote one truncates it: an unreadable
  // source must not cost the destination its contents.
  auto local = platform::TransferFile::openForRead(localPath);
  if (!local) return fail(wrapText("failed to open local file: ", fsError(local.error())));
  auto handle = sftp.openFile(ctx, remotePath, kSftpOpenWrite | kSftpOpenCreate | kSftpOpenTruncate);
  if (!handle) return fail(wrapText("failed to create remote file " + remotePath + ": ", handle.error()));

  ProgressCounter counter(ctx, progress, localBaseName(localPath), size);
  auto copied = sftp.writeAll(
      ctx, *handle,
      [&local](char* buffer, size_t n) -> Result<size_t> {
        auto got = local->read(buffer, n);
        if (!got) return fail(fsError(got.error()));
        return *got;
      },
      [&counter](int64_t n) { counter.advance(n); });
  std::optional<Error> failure;
  if (!copied) failure = copied.error();
  // Derived from the background context, since ctx may be what has just ended and requests under
  // it would fail. The clock starts here, after the copy, and the close and the removal share it.
  const Context cleanup = Context::background().withTimeout(kCleanupGrace);
  // The close is part of the copy: its error fails an otherwise good transfer. After an earlier
  // failure its own result is dropped, so the first error is the one reported.
  auto closed = sftp.closeHandle(failure ? cleanup : ctx, *handle);
  if (!closed && !failure) failure = closed.error();
  // No partial file stays behind, also after a cancellation: the session is still open here.
  if (failure) (void)sftp.remove(cleanup, remotePath);
  local->close();
  if (failure) return fail(*failure);
  return *copied;
}

Result<int64_t> downloadFile(const Context& ctx, SftpClient& sftp, const std::string& remotePath,
                             const std::string& localPath, int64_t size, const TransferProgress& progress) {
  const std::string parent = platform::dirName(localPath);
  if (auto err = platform::createDirectories(parent, 0755)) {
    return fail(Error::plain("failed to create local directory " + parent + ": " + err->text));
  }
  // The remote file is opened before the local one is created, so a missing source neither
  // truncates an existing local file nor leaves an empty one.
  auto handle = sftp.openFile(ctx, remotePath, kSftpOpenRead);
  if (!handle) return fail(wrapText("failed to open remote file: ", handle.error()));
  const Context cleanup = Context::background().withTimeout(kCleanupGrace);
  auto local = platform::TransferFile::createTruncate(localPath, 0666);
  if (!local) {
    (void)sftp.closeHandle(cleanup, *handle);
    return fail(wrapText("failed to create local file: ", fsError(local.error())));
  }

  ProgressCounter counter(ctx, progress, remoteBaseName(remotePath), size);
  auto copied = sftp.readAll(
      ctx, *handle,
      [&local](std::string_view data) -> Status {
        if (auto err = local->write(data)) return fail(fsError(*err));
        return {};
      },
      [&counter](int64_t n) { counter.advance(n); });
  std::optional<Error> failure;
  if (!copied) failure = copied.error();
  // Closing can bring up a write error that no write reported, so it counts as a failure. It must
  // also come before the removal, because Windows generally refuses to delete an open file.
  if (auto err = local->close(); err && !failure) failure = fsError(*err);
  if (failure) (void)platform::removeFile(localPath);
  (void)sftp.closeHandle(failure ? cleanup : ctx, *handle);
  if (failure) return fail(*failure);
  return *copied;
}

// Walks depth first. With localDir "data" and destination "/srv", the file data/sub/b.txt goes to
// "/srv/data/sub/b.txt" and is listed as "data/sub/b.txt". A directory that cannot be created or
// listed aborts the tree; a single file does not.
Status uploadDir(const Context& ctx, SftpClient& sftp, const std::string& localDir, const std::string& destination,
                 const TransferProgress& progress, std::vector<SFTPTransferItem>& items, int64_t& bytes) {
  struct Entry {
    std::string local;
    std::string rel;  // "." for the directory itself
    bool isDir;
    int64_t size;
  };
  const std::string base = localBaseName(localDir);
  const std::string root = joinRemote(destination, base);
  std::vector<Entry> stack{{localDir, ".", true, 0}};
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    const std::string remote = e.rel == "." ? root : root + "/" + e.rel;
    if (!e.isDir) {
      const std::string itemPath = base + "/" + e.rel;
      auto copied = uploadFile(ctx, sftp, e.local, remote, e.size, progress);
      if (!copied) {
        // Under an ended context the later files would fail as well, so the walk stops instead of
        // listing each of them as an I/O error.
        if (auto ended = ctx.err()) return fail(*ended);
        items.push_back({itemPath, 0, ioItemError(copied.error())});
        continue;
      }
      items.push_back({itemPath, *copied, std::nullopt});
      bytes += *copied;
      continue;
    }
    // Done for the directory itself and not only through uploadFile, so that empty directories
    // reach the server too.
    if (auto made = sftp.mkdirAll(ctx, remote); !made) {
      return fail(wrapText("failed to create remote directory " + remote + ": ", made.error()));
    }
    std::vector<platform::DirEntry> children;
    if (auto err = platform::listDirectory(e.local, children)) return fail(fsError(*err));
    std::sort(children.begin(), children.end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    // Pushed last to first, so that the walk takes them in lexical order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const std::string path = platform::joinPath(e.local, it->name);
      platform::EntryType type = it->type;
      // A listing may come without types. The lookup uses lstat so that a link still shows as a
      // link and not as the directory it points to.
      if (type == platform::EntryType::Unknown) {
        auto st = platform::lstatPath(path);
        if (!st) return fail(fsError(st.error()));
        type = st->type;
      }
      // Links are not followed into directories; a link to a file is copied as that file.
      const bool isDir = type == platform::EntryType::Directory;
      int64_t size = 0;
      // A failure here is not reported: the size stays 0, and uploadFile still tries the file and
      // returns whatever goes wrong.
      if (!isDir) {
        if (auto st = platform::statPath(path)) size = st->size;
      }
      stack.push_back({path, e.rel == "." ? it->name : e.rel + "/" + it->name, isDir, size});
    }
  }
  return {};
}

Status downloadDir(const Context& ctx, SftpClient& sftp, const std::string& remoteDir, const std::string& localRoot,
                   const TransferProgress& progress, std::vector<SFTPTransferItem>& items, int64_t& bytes) {
  struct Entry {
    std::string remote;
    std::string rawRel;  // names joined with "/" as the server gave them
    std::string rel;     // cleaned; "." for the directory itself
    SftpAttributes attrs;
  };
  const std::string base = remoteBaseName(remoteDir);
  // The caller has already found remoteDir to be a directory, so the attributes are filled in
  // rather than asked for: flag 0x4 marks the permissions as present and mode 0040000 makes
  // isDirectory true.
  SftpAttributes rootAttrs;
  rootAttrs.flags = 0x4;
  rootAttrs.permissions = 0040000;
  std::vector<Entry> stack{{remoteDir, "", ".", rootAttrs}};
  while (!stack.empty()) {
    Entry e = std::move(stack.back());
    stack.pop_back();
    const std::string local = e.rel == "." ? localRoot : platform::joinPath(localRoot, e.rel);
    if (!e.attrs.isDirectory()) {
      const std::string itemPath = base + "/" + e.rel;
      // An entry whose permissions the server left out passes this test and is tried as a file.
      if (e.attrs.hasPermissions() && !e.attrs.isRegular() && !e.attrs.isSymlink()) {
        // Pipes and devices would never end.
        items.push_back({itemPath, 0, ItemError{"io", "error: " + e.remote + " is not a regular file"}});
        continue;
      }
      auto copied = downloadFile(ctx, sftp, e.remote, local, static_cast<int64_t>(e.attrs.size), progress);
      if (!copied) {
        if (auto ended = ctx.err()) return fail(*ended);
        items.push_back({itemPath, 0, ioItemError(copied.error())});
        continue;
      }
      items.push_back({itemPath, *copied, std::nullopt});
      bytes += *copied;
      continue;
    }
    // A local directory that cannot be made aborts the tree, as nothing below it could be written.
    // A remote one that cannot be read costs only its own branch.
    if (auto err = platform::createDirectories(local, 0755)) {
      return fail(Error::plain("failed to create local directory " + local + ": " + err->text));
    }
    auto entries = sftp.readDir(ctx, e.remote);
    if (!entries) {
      if (auto ended = ctx.err()) return fail(*ended);
      items.push_back({e.remote, 0, ioItemError(entries.error())});
      continue;
    }
    for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
      const std::string remote = joinRemote(e.remote, it->name);
      const std::string rawRel = e.rawRel.empty() ? it->name : e.rawRel + "/" + it->name;
      // The whole raw path is cleaned, not just the name, so a ".." behind a backslash is measured
      // from the download root: inside "a", the name "..\x" gives "x" and is kept, while "..\..\x"
      // is refused.
      auto rel = cleanDownloadRelative(rawRel);
      // A name with "/" in it comes from no real directory; it could only steer the walk.
      if (!rel || it->name.find('/') != std::string::npos) {
        items.push_back({remote, 0, ItemError{"validation", outsideDownloadMessage(remote)}});
        continue;
      }
      stack.push_back({remote, rawRel, *rel, it->attrs});
    }
  }
  return {};
}

}  // namespace quenra::ssh
