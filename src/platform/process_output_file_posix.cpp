/*
 * Creates, writes, syncs and closes output files through POSIX descriptors, and makes directories
 * and removes files by path. createExclusive puts a new descriptor into an OutputFile, which owns
 * it until it is closed, moved from or destroyed; fd_ is -1 when there is none. After that write
 * and sync fail, while close succeeds.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/errno_posix.h"
#include "platform/process_output_file.h"

namespace quenra::platform {

namespace {

Error outputFileError(const char* op, const std::string& path, int err) {
  return Error::plain(std::string(op) + " " + path + ": " + errnoText(err));
}

}  // namespace

// A close error is lost here; a caller that needs it must call close first.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Without this test, self-assignment would close the object's own descriptor.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<OutputFile> OutputFile::createExclusive(const std::string& path, bool* alreadyExists) {
  if (alreadyExists != nullptr) *alreadyExists = false;
  // O_EXCL makes the existence check and the creation one step, and O_CLOEXEC keeps the descriptor
  // out of programs started later.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == EEXIST && alreadyExists != nullptr) *alreadyExists = true;
    return fail(outputFileError("open", path, err));
  }
  // The mode given to open is reduced by the umask; owner read and write is what the file needs.
  ::fchmod(fd, 0600);
  OutputFile file;
  file.path_ = path;
  file.fd_ = fd;
  return file;
}

bool OutputFile::isOpen() const { return fd_ >= 0; }

Status OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return fail(Error::plain("write " + path_ + ": file already closed"));
  // A write may accept only part: if 4 of 10 bytes go out, the loop continues with the other 6.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(outputFileError("write", path_, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Status OutputFile::sync() {
  if (fd_ < 0) return fail(Error::plain("sync " + path_ + ": file already closed"));
  if (::fsync(fd_) != 0) return fail(outputFileError("sync", path_, errno));
  return {};
}

Status OutputFile::close() {
  if (fd_ < 0) return {};
  // fd_ is cleared first so that a failed close is not repeated on a number that may already
  // belong to another file.
  int rc = ::close(std::exchange(fd_, -1));
  if (rc != 0 && errno != EINTR) return fail(outputFileError("close", path_, errno));
  return {};
}

Status createDirectories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(outputFileError("mkdir", path, ENOTDIR));
  }
  auto slash = path.find_last_of('/');
  // Parents come first, ending at an existing directory, the root or a bare name. For "a/b/" the
  // recursion creates "a/b", and the EEXIST check below then accepts it.
  if (slash != std::string::npos && slash > 0) {
    if (auto s = createDirectories(path.substr(0, slash)); !s) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int err = errno;
    // Someone else may have created it in the meantime.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(outputFileError("mkdir", path, err));
  }
  return {};
}

Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(outputFileError("remove", path, errno));
  return {};
}

}  // namespace quenra::platform
