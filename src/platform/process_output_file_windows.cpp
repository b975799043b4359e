/*
 * Does the output file work with Win32 handles: exclusive creation, complete writes, flushing and
 * closing, along with directory creation and file removal. An OutputFile owns its handle from
 * createExclusive until close, a move or destruction, and a null handle_ means closed. Failures
 * are returned as an Error naming the operation, the path and the system's text for the code.
 */
#include <windows.h>

#include <utility>

#include "platform/process_output_file.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

namespace {

Error outputFileError(const char* op, const std::string& path, DWORD err) {
  return Error::plain(std::string(op) + " " + path + ": " + systemErrorText(err));
}

}  // namespace

OutputFile::~OutputFile() {
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
}

// The source is left with a null handle, so just one of the two objects closes the file.
OutputFile::OutputFile(OutputFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, nullptr)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  // Self-assignment must be skipped, or the object would close the handle it is meant to keep.
  if (this != &other) {
    if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
    path_ = std::move(other.path_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Result<OutputFile> OutputFile::createExclusive(const std::string& path, bool* alreadyExists) {
  if (alreadyExists != nullptr) *alreadyExists = false;
  // CREATE_NEW never opens an existing file; without sharing nobody else reads it while it is
  // written. The file inherits the ACL of the user's profile directory, which only the user reads.
  HANDLE h = CreateFileW(toUtf16(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. Returning here keeps that
  // value out of handle_, where it would pass for an open file.
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if ((err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) && alreadyExists != nullptr) *alreadyExists = true;
    return fail(outputFileError("open", path, err));
  }
  OutputFile file;
  file.path_ = path;
  file.handle_ = h;
  return file;
}

bool OutputFile::isOpen() const { return handle_ != nullptr; }

Status OutputFile::write(std::string_view bytes) {
  if (handle_ == nullptr) return fail(Error::plain("write " + path_ + ": file already closed"));
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit count, so larger input goes out in pieces of at most 1 GiB; 2.5 GiB
    // needs at least three calls.
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(static_cast<HANDLE>(handle_), bytes.data(), chunk, &written, nullptr)) {
      return fail(outputFileError("write", path_, GetLastError()));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Status OutputFile::sync() {
  if (handle_ == nullptr) return fail(Error::plain("sync " + path_ + ": file already closed"));
  if (!FlushFileBuffers(static_cast<HANDLE>(handle_))) return fail(outputFileError("sync", path_, GetLastError()));
  return {};
}

Status OutputFile::close() {
  if (handle_ == nullptr) return {};
  // The member is cleared before the result is known, so neither a second close nor the destructor
  // touches the handle again.
  if (!CloseHandle(static_cast<HANDLE>(std::exchange(handle_, nullptr)))) {
    return fail(outputFileError("close", path_, GetLastError()));
  }
  return {};
}

// Works from the existing ancestor downwards: for "C:\a\b" it first calls itself with "C:\a",
// where the separator at index 2 after the colon stops the climb.
Status createDirectories(const std::string& path) {
  DWORD attrs = GetFileAttributesW(toUtf16(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (attrs & FILE_ATTRIBUTE_DIRECTORY) return {};
    return fail(outputFileError("mkdir", path, ERROR_DIRECTORY));
  }
  size_t end = path.size();
  while (end > 0 && isPathSeparator(path[end - 1])) --end;
  // Searching from before any trailing separators makes the parent of "C:\a\b\" come out as
  // "C:\a", not as "C:\a\b".
  size_t slash = path.find_last_of("\\/", end == 0 ? 0 : end - 1);
  // Stop at the volume ("C:" or "\\server\share"): it is never created.
  if (slash != std::string::npos && slash > 0 && !(slash == 2 && path[1] == ':')) {
    std::string parent = path.substr(0, slash);
    if (parent.size() > 2 || parent.find(':') == std::string::npos) {
      if (auto s = createDirectories(parent); !s) return s;
    }
  }
  if (!CreateDirectoryW(toUtf16(path).c_str(), nullptr)) {
    DWORD err = GetLastError();
    // The name may have been taken since the first check; that is fine if a directory now stands
    // there, and an error if it is a file.
    if (err == ERROR_ALREADY_EXISTS) {
      attrs = GetFileAttributesW(toUtf16(path).c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return fail(outputFileError("mkdir", path, err));
  }
  return {};
}

// A missing file counts as a failure too, and DeleteFileW does not remove directories.
Status removeFile(const std::string& path) {
  if (!DeleteFileW(toUtf16(path).c_str())) return fail(outputFileError("remove", path, GetLastError()));
  return {};
}

}  // namespace quenra::platform
