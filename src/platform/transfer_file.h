#pragma once

// Local files of a file transfer: a source read from start to end, and a destination created (or
// truncated) and written from start to end. Close errors are reported, because a failed close can
// mean lost data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace quenra::platform {

class TransferFile {
 public:
  // A regular file (links followed) opened for reading. Anything else fails without waiting: a
  // directory with "open <path>: is a directory", a pipe or device with "open <path>: not a
  // regular file".
  static FsResult<TransferFile> openForRead(const std::string& path);
  // Creates the file, or truncates an existing one, for reading and writing; a new file gets
  // `bits` reduced by the process's file-creation mask.
  static FsResult<TransferFile> createTruncate(const std::string& path, uint32_t bits);

  TransferFile(TransferFile&& other) noexcept;
  TransferFile& operator=(TransferFile&& other) noexcept;
  TransferFile(const TransferFile&) = delete;
  TransferFile& operator=(const TransferFile&) = delete;
  ~TransferFile();  // closes without reporting

  // One read of up to size bytes; 0 at the end ("read <path>: ...").
  FsResult<size_t> read(char* buffer, size_t size);
  // Writes every byte or fails ("write <path>: ...").
  std::optional<FsError> write(std::string_view bytes);
  // Closes now ("close <path>: ..."); later calls do nothing.
  std::optional<FsError> close();

 private:
  TransferFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}

  intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace quenra::platform
