/*
 * Implements TransferFile on Win32 file handles, stored as intptr_t in handle_. The openers hand
 * the handle to the returned object, read and write advance its file position, and close gives it
 * up. Failed system calls become errors through fsError, while refusals decided here use
 * plainError.
 */
#include <windows.h>

#include "platform/transfer_file.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

namespace {

FsError plainError(std::string_view op, std::string_view path, std::string_view reason) {
  FsError err;
  err.text = std::string(op) + " " + std::string(path) + ": " + std::string(reason);
  return err;
}

}  // namespace

FsResult<TransferFile> TransferFile::openForRead(const std::string& path) {
  // CreateFileW would refuse a directory with a plain "access denied", so it is recognized
  // beforehand. A failed query is not reported here: the open below meets the problem and names
  // it.
  DWORD attributes = GetFileAttributesW(toUtf16(path).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    return tl::unexpected(plainError("open", path, "is a directory"));
  }
  // Sharing all three ways lets other processes write, rename or delete the file while it is being
  // read.
  HANDLE h = CreateFileW(toUtf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(fsError("open", path, GetLastError()));
  // A path can also name a pipe, a console or a device such as NUL; those are not of the disk
  // type.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return tl::unexpected(plainError("open", path, "not a regular file"));
  }
  return TransferFile(reinterpret_cast<intptr_t>(h), path);
}

// Windows has no file-creation mask and no permission bits beyond read-only: bits are not used.
FsResult<TransferFile> TransferFile::createTruncate(const std::string& path, uint32_t) {
  // Others may read the file while it is written, but cannot open it for writing or deletion.
  HANDLE h = CreateFileW(toUtf16(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(fsError("open", path, GetLastError()));
  return TransferFile(reinterpret_cast<intptr_t>(h), path);
}

FsResult<size_t> TransferFile::read(char* buffer, size_t size) {
  DWORD got = 0;
  // ReadFile counts in a DWORD, so a request above 1 GiB is cut to that; the caller sees a short
  // read.
  DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, want, &got, nullptr)) {
    return tl::unexpected(fsError("read", path_, GetLastError()));
  }
  return static_cast<size_t>(got);
}

std::optional<FsError> TransferFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD put = 0;
    // Same limit per call, but the loop goes on: 2.5 GiB takes three rounds of 1, 1 and 0.5 GiB
    // when each writes in full.
    DWORD want = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(reinterpret_cast<HANDLE>(handle_), bytes.data(), want, &put, nullptr)) {
      return fsError("write", path_, GetLastError());
    }
    bytes.remove_prefix(put);
  }
  return std::nullopt;
}

std::optional<FsError> TransferFile::close() {
  if (handle_ == -1) return std::nullopt;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  // Cleared even if CloseHandle then fails, so the failure is reported once and the destructor
  // does not try again.
  handle_ = -1;
  if (!CloseHandle(h)) return fsError("close", path_, GetLastError());
  return std::nullopt;
}

}  // namespace quenra::platform
