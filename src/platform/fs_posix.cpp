/*
 * Implements metadata, listing, link resolution and sequential reading on POSIX calls. Failures
 * pass errno to fsError, which builds the text and the kind. A DirectoryReader keeps one
 * descriptor open, lists through it and looks entries up relative to it, while listDirectory opens
 * and closes its own listing. Entry types come from the listing where it has them and from the
 * mode bits in the stat functions.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/errno_posix.h"
#include "platform/fs.h"

namespace quenra::platform {

namespace {

EntryType typeFromMode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

// Some file systems do not fill in the type. Unknown is kept apart from Other, so that a caller
// can tell it has to ask with lstatEntry.
EntryType typeFromDirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Directory;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      return EntryType::Unknown;
    default:
      return EntryType::Other;
  }
}

FileStat fromStat(const struct stat& st) {
  FileStat out;
  out.type = typeFromMode(st.st_mode);
  out.size = static_cast<int64_t>(st.st_size);
  // Times before 1970 have negative seconds and nanoseconds that still count forward: half a
  // second before it is -1 and 500000000.
  out.modTime = FileTime{static_cast<int64_t>(st.st_mtim.tv_sec), static_cast<int32_t>(st.st_mtim.tv_nsec)};
  return out;
}

// Appends every entry but "." and ".." to out, then closes the listing.
std::optional<FsError> readAndClose(DIR* dir, const std::string& path, std::vector<DirEntry>& out) {
  std::optional<FsError> failure;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero before each call.
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) failure = fsError("readdirent", path, errno);
      break;
    }
    const char* name = entry->d_name;
    // Compares character by character so that only "." and ".." are skipped; names such as ".git"
    // or "..a" stay.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    out.push_back(DirEntry{name, typeFromDirent(entry->d_type), std::nullopt});
  }
  ::closedir(dir);
  return failure;
}

}  // namespace

FsResult<FileStat> statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(fsError("stat", path, errno));
  return fromStat(st);
}

FsResult<FileStat> lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return tl::unexpected(fsError("lstat", path, errno));
  return fromStat(st);
}

std::optional<FsError> listDirectory(const std::string& path, std::vector<DirEntry>& out) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return fsError("open", path, errno);
  return readAndClose(dir, path, out);
}

FsResult<DirectoryReader> DirectoryReader::open(const std::string& path) {
  // O_DIRECTORY makes the open fail on anything that is not a directory, and O_CLOEXEC keeps the
  // descriptor out of programs started later.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(fsError("open", path, errno));
  return DirectoryReader(fd, path);
}

void DirectoryReader::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  // Makes a second close harmless, as when a closed object is destroyed.
  handle_ = -1;
}

std::optional<FsError> DirectoryReader::readAll(std::vector<DirEntry>& out) {
#if defined(__linux__)
  // Straight from the kernel: a listing through fdopendir would cost a dup, an fstat, two fcntl
  // and a close more for every directory.
  alignas(struct dirent64) char buffer[32 * 1024];
  for (;;) {
    // One call fills the buffer with as many whole records as fit, so it is repeated until it
    // returns 0.
    const ssize_t got = ::getdents64(static_cast<int>(handle_), buffer, sizeof buffer);
    if (got == 0) return std::nullopt;
    if (got < 0) {
      if (errno == EINTR) continue;
      return fsError("readdirent", path_, errno);
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Records vary in length, so the step is the record's own d_reclen. It is taken before the
      // name test, since continue would otherwise stay on the same record.
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      out.push_back(DirEntry{name, typeFromDirent(entry->d_type), std::nullopt});
    }
  }
#else
  // fdopendir takes over a descriptor of its own, so that ours stays usable for fstatat.
  int listingFd = ::dup(static_cast<int>(handle_));
  if (listingFd < 0) return fsError("readdirent", path_, errno);
  DIR* dir = ::fdopendir(listingFd);
  if (dir == nullptr) {
    // Saved first, because close may change errno.
    int code = errno;
    ::close(listingFd);
    return fsError("readdirent", path_, code);
  }
  return readAndClose(dir, path_, out);
#endif
}

FsResult<FileStat> DirectoryReader::lstatEntry(const DirEntry& entry, const std::string& entryPath) const {
  struct stat st {};
  // The name is looked up in the open directory itself, so this still works if the directory has
  // been renamed meanwhile. entryPath serves only the error text.
  if (::fstatat(static_cast<int>(handle_), entry.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return tl::unexpected(fsError("lstat", entryPath, errno));
  }
  return fromStat(st);
}

std::optional<FsError> probeDirectory(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fsError("open", path, errno);
  ::close(fd);
  return std::nullopt;
}

FsResult<std::string> resolveSymlinks(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here after the copy.
  // Every part of the path must exist, or the call fails.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return tl::unexpected(fsError("realpath", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

FsResult<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  // O_NONBLOCK changes nothing for regular files, but a FIFO without a writer would otherwise block
  // the open (and the whole tool call) for good; this way it reads as empty.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tl::unexpected(fsError("open", path, errno));
  return ReadOnlyFile(fd, path);
}

// open already never waits.
FsResult<ReadOnlyFile> ReadOnlyFile::openNoWait(const std::string& path) { return open(path); }

void ReadOnlyFile::close() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
}

FsResult<size_t> ReadOnlyFile::read(char* buffer, size_t size) {
  for (;;) {
    // A signal that arrives before any data gives EINTR, and the read is tried again. A result
    // shorter than size is passed on as it is; only 0 means the end.
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return tl::unexpected(fsError("read", path_, errno));
  }
}

tl::expected<void, FsError> ReadOnlyFile::rewind() {
  // Fails on a pipe or FIFO, which has no position to return to.
  if (::lseek(static_cast<int>(handle_), 0, SEEK_SET) < 0) return tl::unexpected(fsError("seek", path_, errno));
  return {};
}

}  // namespace quenra::platform
