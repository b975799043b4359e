#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/atomic_file.h"
#include "platform/errno_posix.h"
#include "platform/path.h"

namespace quenra::platform {

namespace {

constexpr int kTempNameAttempts = 10000;

WriteErrorKind kindOf(int code) {
  if (code == ENOENT) return WriteErrorKind::NotFound;
  if (code == EACCES || code == EPERM || code == EROFS) return WriteErrorKind::PermissionDenied;
  return WriteErrorKind::Other;
}

WriteError writeError(std::string_view op, std::string_view path, int code) {
  return WriteError{kindOf(code), std::string(op) + " " + std::string(path) + ": " + errnoReason(code)};
}

WriteError linkError(std::string_view op, std::string_view from, std::string_view to, int code) {
  return WriteError{kindOf(code),
                    std::string(op) + " " + std::string(from) + " " + std::string(to) + ": " + errnoReason(code)};
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A temporary file that is closed and removed again unless it has been published.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)), published_(other.published_) {
    other.fd_ = -1;
    other.published_ = true;
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!published_) ::unlink(path_.c_str());
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  void markPublished() { published_ = true; }

  std::optional<WriteError> writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return writeError("write", path_, errno);
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return std::nullopt;
  }

  std::optional<WriteError> syncAndClose() {
    if (::fsync(fd_) != 0) return writeError("sync", path_, errno);
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return writeError("close", path_, errno);
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool published_ = false;
};

struct TempOrError {
  std::optional<TempFile> file;
  std::optional<WriteError> error;
};

TempOrError createTempExclusive(const std::string& dir, const std::string& prefix, uint32_t bits) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = joinPath(dir, prefix + randomTempSuffix());
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(bits));
    if (fd >= 0) return {TempFile(fd, std::move(name)), std::nullopt};
    if (errno != EEXIST) return {std::nullopt, writeError("open", name, errno)};
  }
  return {std::nullopt, writeError("createtemp", joinPath(dir, prefix + "*"), EEXIST)};
}

// The rename of a new name is only durable once its directory is flushed. The data is already in
// place when this runs, so a directory that cannot be flushed (some file systems refuse) does not
// turn the finished write into a failure.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Gives the replacement the target's owner and group. Only a privileged process may give a file away;
// others may still set a group they belong to. Where neither is allowed the new file keeps the
// writer's, as any editor's replacement would.
void keepOwnership(int fd, const struct stat& target) {
  if (::fchown(fd, target.st_uid, target.st_gid) == 0) return;
  (void)::fchown(fd, static_cast<uid_t>(-1), target.st_gid);
}

bool lacksNoReplaceRename(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

bool lacksHardLinks(int code) { return code == EPERM || code == EOPNOTSUPP || code == EMLINK || code == ENOSYS; }

// Last resort on file systems with neither renameat2 flags nor hard links: claim the name with an
// exclusive create, then replace the placeholder we own. Readers may briefly see an empty file, but
// a file that someone else created is never replaced.
std::optional<WriteError> claimThenRename(const std::string& source, const std::string& target) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return WriteError{WriteErrorKind::AlreadyExists, writeError("open", target, EEXIST).text};
    return writeError("open", target, errno);
  }
  ::close(fd);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    int code = errno;
    ::unlink(target.c_str());
    return linkError("rename", source, target, code);
  }
  return std::nullopt;
}

}  // namespace

std::optional<WriteError> renameNoReplace(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return std::nullopt;
  int code = errno;
  if (code == EEXIST) return WriteError{WriteErrorKind::AlreadyExists, linkError("rename", source, target, code).text};
  if (!lacksNoReplaceRename(code)) return linkError("rename", source, target, code);

  if (::link(source.c_str(), target.c_str()) == 0) {
    ::unlink(source.c_str());
    return std::nullopt;
  }
  code = errno;
  if (code == EEXIST) return WriteError{WriteErrorKind::AlreadyExists, linkError("link", source, target, code).text};
  if (!lacksHardLinks(code)) return linkError("link", source, target, code);
  return claimThenRename(source, target);
}

std::optional<WriteError> writeFileAtomic(const std::string& path, std::string_view bytes, uint32_t newBits,
                                          bool overwrite) {
  std::string target = path;
  uint32_t bits = newBits;
  std::optional<struct stat> existing;
  if (!overwrite) {
    // Spares writing and flushing a file that could not take its name anyway; the final
    // non-replacing rename still catches a target that appears after this check.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return WriteError{WriteErrorKind::AlreadyExists, writeError("open", path, EEXIST).text};
  } else {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      char* resolved = ::realpath(path.c_str(), nullptr);
      if (resolved == nullptr) return writeError("realpath", path, errno);
      target = resolved;
      std::free(resolved);
    }
    if (::stat(target.c_str(), &st) == 0) {
      // Renaming over a FIFO, device or socket would swap it for a plain file; over a directory it fails.
      if (!S_ISREG(st.st_mode)) {
        return WriteError{WriteErrorKind::NotRegularFile, "replace " + target + ": not a regular file"};
      }
      bits = static_cast<uint32_t>(st.st_mode) & 0777;
      existing = st;
    } else if (errno != ENOENT) {
      return writeError("stat", target, errno);
    }
  }

  const std::string dir = dirName(target);
  TempOrError created = createTempExclusive(dir, tempFilePrefix(baseName(target)), bits);
  if (created.error) return created.error;
  TempFile& temp = *created.file;

  if (existing) {
    keepOwnership(temp.fd(), *existing);
    // A fresh file's bits are reduced by the umask; an existing target's bits are kept exactly. After
    // the change of owner, which may clear the set-id bits.
    if (::fchmod(temp.fd(), static_cast<mode_t>(bits)) != 0) return writeError("chmod", temp.path(), errno);
  }
  if (auto err = temp.writeAll(bytes)) return err;
  if (auto err = temp.syncAndClose()) return err;

  if (auto hook = testing::beforePublishHook()) hook(target);

  if (overwrite) {
    if (::rename(temp.path().c_str(), target.c_str()) != 0) return linkError("rename", temp.path(), target, errno);
  } else {
    if (auto err = renameNoReplace(temp.path(), target)) return err;
  }
  temp.markPublished();
  syncDirectory(dir);
  return std::nullopt;
}

std::optional<WriteError> createDirectories(const std::string& path, uint32_t bits) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return writeError("mkdir", path, ENOTDIR);
  }
  std::string parent = dirName(path);
  if (parent != path) {
    if (auto err = createDirectories(parent, bits)) return err;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(bits)) != 0) {
    int code = errno;
    // Someone else may have created it in the meantime.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return writeError("mkdir", path, code);
  }
  return std::nullopt;
}

std::optional<uint32_t> permissionBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_mode) & 0777;
}

std::optional<WriteError> setPermissionBits(const std::string& path, uint32_t bits) {
  if (::chmod(path.c_str(), static_cast<mode_t>(bits & 0777)) != 0) return writeError("chmod", path, errno);
  return std::nullopt;
}

}  // namespace quenra::platform
