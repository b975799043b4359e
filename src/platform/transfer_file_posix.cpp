/*
 * Implements TransferFile on POSIX descriptors. The two openers return an object that owns its
 * descriptor, and read and write continue from the file's current position. Open, read and write
 * repeat a call that a signal interrupted before it did anything.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_posix.h"
#include "platform/transfer_file.h"

namespace quenra::platform {

namespace {

FsError plainError(std::string_view op, std::string_view path, std::string_view reason) {
  FsError err;
  err.text = std::string(op) + " " + std::string(path) + ": " + std::string(reason);
  return err;
}

}  // namespace

FsResult<TransferFile> TransferFile::openForRead(const std::string& path) {
  // O_NONBLOCK: opening a pipe without a writer must not wait; it is refused below anyway.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(fsError("open", path, errno));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because ::close may overwrite errno.
    int code = errno;
    ::close(fd);
    return tl::unexpected(fsError("stat", path, code));
  }
  // Tests the opened descriptor rather than the path, so the answer holds for the file that will
  // be read even if the path is replaced meanwhile.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return tl::unexpected(plainError("open", path, S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"));
  }
  // O_NONBLOCK was needed only for the open. If F_GETFL fails, the flags stay untouched, since
  // masking -1 would yield nearly every bit set.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return TransferFile(fd, path);
}

FsResult<TransferFile> TransferFile::createTruncate(const std::string& path, uint32_t bits) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(bits));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return tl::unexpected(fsError("open", path, errno));
  return TransferFile(fd, path);
}

FsResult<size_t> TransferFile::read(char* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(static_cast<int>(handle_), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return tl::unexpected(fsError("read", path_, errno));
  }
}

std::optional<FsError> TransferFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fsError("write", path_, errno);
    }
    // A write may take only part: if 60 of 100 bytes went out, the next round offers the other 40.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

std::optional<FsError> TransferFile::close() {
  if (handle_ < 0) return std::nullopt;
  int fd = static_cast<int>(handle_);
  // Cleared before the descriptor is closed, so a later close or the destructor cannot hit the
  // same number once another file has received it.
  handle_ = -1;
  // POSIX leaves the descriptor closed even when close reports EINTR: never retry.
  if (::close(fd) != 0 && errno != EINTR) return fsError("close", path_, errno);
  return std::nullopt;
}

}  // namespace quenra::platform
