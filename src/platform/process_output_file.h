#pragma once

// The files that keep the full output of a command when only part of it is returned: created
// exclusively and readable by the owner alone, because command output can hold secrets.

#include <string>
#include <string_view>

#include "core/error.h"

namespace quenra::platform {

class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();  // closes (never deletes) an open file
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates a new file at path with owner-only permissions (0600 on POSIX). An existing file is never
  // opened: then the error is returned and *alreadyExists is set, so that the caller can pick another
  // name.
  static Result<OutputFile> createExclusive(const std::string& path, bool* alreadyExists);

  bool isOpen() const;
  const std::string& path() const { return path_; }
  // Writes all bytes or fails.
  Status write(std::string_view bytes);
  // Flushes the written bytes to stable storage.
  Status sync();
  Status close();

 private:
  std::string path_;
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Creates a directory and its missing parents (0755 on POSIX); an existing directory is fine.
Status createDirectories(const std::string& path);

// Deletes a file; a failure is returned but usually ignored by callers that only tidy up.
Status removeFile(const std::string& path);

}  // namespace quenra::platform
