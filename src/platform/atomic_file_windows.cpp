/*
 * Publishes file content through a temporary file in the target's own directory, which is filled,
 * flushed, closed and given its read-only attribute before a single move puts it under the final
 * name. writeFileAtomic drives this order; TempFile owns the temporary file, and its destructor
 * deletes it on every early return until markPublished is called. Failed Win32 calls become
 * WriteError values whose text names the operation and the path. Directory creation and the
 * mapping of permission bits onto the read-only attribute report errors in the same form.
 */
#include <windows.h>

#include <memory>
#include <string>

#include "platform/atomic_file.h"
#include "platform/path.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

namespace {

constexpr int kTempNameAttempts = 10000;

// Two codes mean the same clash: CREATE_NEW fails with ERROR_FILE_EXISTS, a non-replacing move
// with ERROR_ALREADY_EXISTS.
bool isAlreadyExists(DWORD code) { return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS; }

// Never gives AlreadyExists: a clash comes out as Other, and the callers that know the target
// itself is in the way set that kind themselves.
WriteErrorKind kindOf(DWORD code) {
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return WriteErrorKind::NotFound;
  if (code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION || code == ERROR_WRITE_PROTECT)
    return WriteErrorKind::PermissionDenied;
  return WriteErrorKind::Other;
}

WriteError writeError(std::string_view op, std::string_view path, DWORD code) {
  return WriteError{kindOf(code), std::string(op) + " " + std::string(path) + ": " + systemErrorText(code)};
}

WriteError linkError(std::string_view op, std::string_view from, std::string_view to, DWORD code) {
  return WriteError{kindOf(code),
                    std::string(op) + " " + std::string(from) + " " + std::string(to) + ": " + systemErrorText(code)};
}

// Both separators count, so "C:\a/b.txt" gives "b.txt"; a path that ends in a separator gives an
// empty name.
std::string baseName(const std::string& path) {
  size_t separator = path.find_last_of("/\\");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

// FindFirstFileW describes the link itself rather than what it points to. dwReserved0 holds a
// reparse tag only when the reparse attribute is set, hence the order of the test; a junction has
// another tag and gives false.
bool isSymlink(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && data.dwReserved0 == IO_REPARSE_TAG_SYMLINK;
}

// Whether the existing path is a file on a disk rather than a device or a pipe.
bool isDiskFile(const std::string& path) {
  // Asking for attributes only, with full sharing, lets the open succeed while other programs hold
  // the file. FILE_FLAG_BACKUP_SEMANTICS is what allows a directory to be opened.
  HANDLE handle = CreateFileW(toUtf16(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return true;  // the move itself will report what is wrong
  const DWORD type = GetFileType(handle);
  CloseHandle(handle);
  return type == FILE_TYPE_DISK;
}

// The final path of a link's target, without the "\\?\" prefix the system puts in front of it.
std::optional<std::string> resolveLink(const std::string& path, WriteError& error) {
  // The open follows the link because FILE_FLAG_OPEN_REPARSE_POINT is not given, so the handle
  // belongs to the target. A dangling link therefore fails here.
  HANDLE handle = CreateFileW(toUtf16(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    error = writeError("open", path, GetLastError());
    return std::nullopt;
  }
  std::string target;
  DWORD code = finalPathOf(handle, target);
  CloseHandle(handle);
  if (code != 0) {
    error = writeError("readlink", path, code);
    return std::nullopt;
  }
  return target;
}

// A temporary file that is closed and deleted again unless it has been published.
class TempFile {
 public:
  // Takes ownership of the handle. wide_ is built from path_, not from the moved-from parameter,
  // which relies on path_ being declared before wide_.
  TempFile(HANDLE handle, std::string path) : handle_(handle), path_(std::move(path)), wide_(toUtf16(path_)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    if (!published_) {
      // DeleteFileW refuses a read-only file, and writeFileAtomic may already have set that
      // attribute when a later step fails.
      SetFileAttributesW(wide_.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileW(wide_.c_str());
    }
  }

  const std::string& path() const { return path_; }
  const std::wstring& widePath() const { return wide_; }
  void markPublished() { published_ = true; }

  std::optional<WriteError> writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // WriteFile counts in a DWORD, so large content goes out in pieces of at most 2^30 bytes:
      // 3000000000 bytes take two pieces of 1073741824 and one of 852516352.
      DWORD chunk = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
      DWORD written = 0;
      if (!WriteFile(handle_, bytes.data(), chunk, &written, nullptr)) return writeError("write", path_, GetLastError());
      // Advances by what was really written, so a short write continues with the rest.
      bytes.remove_prefix(written);
    }
    return std::nullopt;
  }

  // Must run before the move: the handle was opened with share mode 0, which blocks a rename while
  // it is open. When the flush fails, handle_ stays set and the destructor closes it.
  std::optional<WriteError> syncAndClose() {
    if (!FlushFileBuffers(handle_)) return writeError("sync", path_, GetLastError());
    HANDLE handle = handle_;
    // Cleared before the close, so that the destructor does not close the same handle again when
    // CloseHandle fails.
    handle_ = INVALID_HANDLE_VALUE;
    if (!CloseHandle(handle)) return writeError("close", path_, GetLastError());
    return std::nullopt;
  }

 private:
  HANDLE handle_;
  std::string path_;
  std::wstring wide_;
  bool published_ = false;
};

// CREATE_NEW makes the test for a free name and the creation one step, so two writers cannot get
// the same file. Only a name clash leads to another random suffix; any other failure ends the loop
// at once, with error filled and null returned.
std::unique_ptr<TempFile> createTempExclusive(const std::string& dir, const std::string& prefix, WriteError& error) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    std::string name = joinPath(dir, prefix + randomTempSuffix());
    HANDLE handle = CreateFileW(toUtf16(name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                                nullptr);
    if (handle != INVALID_HANDLE_VALUE) return std::make_unique<TempFile>(handle, std::move(name));
    DWORD code = GetLastError();
    if (!isAlreadyExists(code)) {
      error = writeError("open", name, code);
      return nullptr;
    }
  }
  error = writeError("createtemp", joinPath(dir, prefix + "*"), ERROR_FILE_EXISTS);
  // The clash is among temporary names, so it must not look like an existing target.
  error.kind = WriteErrorKind::Other;
  return nullptr;
}

// Replaces target in one step; the move is flushed before the call returns. A read-only target
// cannot be replaced, so its attribute is lifted first and put back when the move fails; the new
// file carries the attribute itself.
std::optional<WriteError> replaceFile(const TempFile& source, const std::string& target) {
  std::wstring wideTarget = toUtf16(target);
  DWORD attributes = GetFileAttributesW(wideTarget.c_str());
  bool readOnlyTarget = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
  if (readOnlyTarget) SetFileAttributesW(wideTarget.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
  if (!MoveFileExW(source.widePath().c_str(), wideTarget.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // Read before the attribute is put back, since that call may overwrite the last error.
    DWORD code = GetLastError();
    if (readOnlyTarget) SetFileAttributesW(wideTarget.c_str(), attributes);
    return linkError("rename", source.path(), target, code);
  }
  return std::nullopt;
}

}  // namespace

std::optional<WriteError> renameNoReplace(const std::string& source, const std::string& target) {
  // Without MOVEFILE_REPLACE_EXISTING the move itself refuses an existing target, in one step.
  if (MoveFileExW(toUtf16(source).c_str(), toUtf16(target).c_str(), MOVEFILE_WRITE_THROUGH)) return std::nullopt;
  DWORD code = GetLastError();
  WriteError error = linkError("rename", source, target, code);
  // Lets the caller tell a taken name from other failures; kindOf alone would give Other.
  if (isAlreadyExists(code)) error.kind = WriteErrorKind::AlreadyExists;
  return error;
}

// newBits applies to a new file only; when an existing file is replaced, its own read-only state
// wins. The path is first checked and resolved, so that a refusal costs no write, and the target
// changes only in the final move.
std::optional<WriteError> writeFileAtomic(const std::string& path, std::string_view bytes, uint32_t newBits,
                                          bool overwrite) {
  std::string target = path;
  uint32_t bits = newBits;
  if (!overwrite) {
    // Spares writing and flushing a file that could not take its name anyway; the final
    // non-replacing move still catches a target that appears after this check.
    if (GetFileAttributesW(toUtf16(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
      WriteError error = writeError("open", path, ERROR_FILE_EXISTS);
      error.kind = WriteErrorKind::AlreadyExists;
      return error;
    }
  } else {
    if (isSymlink(toUtf16(path))) {
      WriteError error;
      auto resolved = resolveLink(path, error);
      if (!resolved) return error;
      // From here on the real file is the target, so the link itself survives and the temporary
      // file lies beside the file it replaces.
      target = *resolved;
    }
    DWORD attributes = GetFileAttributesW(toUtf16(target).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      // A directory or a device ("NUL", "COM1", a named pipe) is no file to replace.
      if ((attributes & FILE_ATTRIBUTE_DIRECTORY) || !isDiskFile(target)) {
        return WriteError{WriteErrorKind::NotRegularFile, "replace " + target + ": not a regular file"};
      }
      // A read-only target gives 0444, which lacks 0200, so the temporary file is made read-only
      // below even if newBits was 0666.
      bits = (attributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;
    } else {
      DWORD code = GetLastError();
      // A missing target is fine and keeps newBits. A missing directory passes here too, but then
      // creating the temporary file fails.
      if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) return writeError("stat", target, code);
    }
  }

  // The replacement gets the security of its directory, as MoveFileExW gives it; there are no owner
  // and group bits to carry over here.
  const std::string dir = dirName(target);
  WriteError error;
  // The same directory means the same volume; without MOVEFILE_COPY_ALLOWED a move to another
  // volume would fail.
  std::unique_ptr<TempFile> temp = createTempExclusive(dir, tempFilePrefix(baseName(target)), error);
  if (!temp) return error;
  if (auto err = temp->writeAll(bytes)) return err;
  if (auto err = temp->syncAndClose()) return err;
  // Only the owner-write bit has a meaning here: without it the file is read-only.
  if ((bits & 0200) == 0 && !SetFileAttributesW(temp->widePath().c_str(), FILE_ATTRIBUTE_READONLY))
    return writeError("chmod", temp->path(), GetLastError());

  // Runs when the temporary file is complete but the target is still untouched, the gap in which
  // another process could change it.
  if (auto hook = testing::beforePublishHook()) hook(target);

  if (overwrite) {
    if (auto err = replaceFile(*temp, target)) return err;
  } else {
    if (auto err = renameNoReplace(temp->path(), target)) return err;
  }
  // Only after a successful move: set earlier, a failed move would leave the temporary file
  // behind.
  temp->markPublished();
  return std::nullopt;
}

// Works upwards by recursion until it meets an existing directory, then creates the missing levels
// on the way back. The mode argument is ignored.
std::optional<WriteError> createDirectories(const std::string& path, uint32_t) {
  std::wstring wide = toUtf16(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    return writeError("mkdir", path, ERROR_DIRECTORY);
  }
  std::string parent = dirName(path);
  // At the top dirName gives back its argument, which ends the recursion.
  if (parent != path) {
    if (auto err = createDirectories(parent, 0)) return err;
  }
  if (!CreateDirectoryW(wide.c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Another process may have created the directory since the first check; that counts as
    // success. The code was saved first because this call can replace the last error.
    attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
    return writeError("mkdir", path, code);
  }
  return std::nullopt;
}

// Any failure to read the attributes gives nullopt, without the reason.
std::optional<uint32_t> permissionBits(const std::string& path) {
  DWORD attributes = GetFileAttributesW(toUtf16(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::nullopt;
  return (attributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
}

// Only the owner-write bit 0200 counts: 0644 clears the read-only attribute, 0444 sets it, and the
// other attributes are kept.
std::optional<WriteError> setPermissionBits(const std::string& path, uint32_t bits) {
  std::wstring wide = toUtf16(path);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return writeError("chmod", path, GetLastError());
  DWORD wanted = (bits & 0200) ? (attributes & ~FILE_ATTRIBUTE_READONLY) : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted == attributes) return std::nullopt;
  if (!SetFileAttributesW(wide.c_str(), wanted)) return writeError("chmod", path, GetLastError());
  return std::nullopt;
}

}  // namespace quenra::platform
