#pragma once

// File-system access for the local file tools: metadata, directory listings with entry types, and
// plain sequential reading. Errors carry a text in the form "<op> <path>: <reason>" and a coarse
// kind, so callers can tell a missing file from a denied one without looking at errno values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace quenra::platform {

enum class FsErrorKind { NotFound, PermissionDenied, Other };

struct FsError {
  FsErrorKind kind = FsErrorKind::Other;
  std::string text;
};

template <class T>
using FsResult = tl::expected<T, FsError>;

enum class EntryType : uint8_t { Unknown, File, Directory, Symlink, Other };

// A file time as seconds and nanoseconds since 1970-01-01 UTC. File systems keep times far
// outside the years 1678 to 2262 that a 64-bit nanosecond clock can count, so no clock type is used.
struct FileTime {
  int64_t seconds = 0;
  int32_t nanoseconds = 0;  // 0 to 999999999
  auto operator<=>(const FileTime&) const = default;
};

struct FileStat {
  EntryType type = EntryType::Unknown;
  int64_t size = 0;
  FileTime modTime;
};

struct DirEntry {
  std::string name;
  // From the listing itself where the file system provides it; Unknown otherwise.
  EntryType type = EntryType::Unknown;
  // The entry's own metadata (links not followed) where the listing carries it (Windows).
  std::optional<FileStat> stat;
};

// Metadata of the path, following symbolic links ("stat <path>: ...").
FsResult<FileStat> statPath(const std::string& path);
// Metadata of the path itself; a symbolic link reports type Symlink ("lstat <path>: ...").
FsResult<FileStat> lstatPath(const std::string& path);

// Appends the entries of a directory ("." and ".." excluded) to out, in the order the file system
// returns them. When reading fails part way, the entries read so far stay in out and the error is
// returned.
std::optional<FsError> listDirectory(const std::string& path, std::vector<DirEntry>& out);

// An open directory: its entries, and the metadata of each entry looked up relative to it, which
// spares the kernel a walk down the whole path for every file.
class DirectoryReader {
 public:
  // "open <path>: ..."
  static FsResult<DirectoryReader> open(const std::string& path);

  DirectoryReader(DirectoryReader&& other) noexcept;
  DirectoryReader& operator=(DirectoryReader&& other) noexcept;
  DirectoryReader(const DirectoryReader&) = delete;
  DirectoryReader& operator=(const DirectoryReader&) = delete;
  ~DirectoryReader();

  // Appends the entries ("." and ".." excluded); on failure part way the entries read so far stay.
  std::optional<FsError> readAll(std::vector<DirEntry>& out);
  // The entry's own metadata (links not followed); entryPath is the entry's full path, for errors.
  FsResult<FileStat> lstatEntry(const DirEntry& entry, const std::string& entryPath) const;

 private:
  DirectoryReader(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void close();

  intptr_t handle_ = -1;
  std::string path_;
};

// Opens the directory for listing and closes it again: tells whether it could be listed without
// paying for reading it.
std::optional<FsError> probeDirectory(const std::string& path);

// The path with every symbolic link resolved, as an absolute clean path.
FsResult<std::string> resolveSymlinks(const std::string& path);

// A file opened for sequential reading. Move-only; closes on destruction.
class ReadOnlyFile {
 public:
  static FsResult<ReadOnlyFile> open(const std::string& path);
  // Like open, but never waits: a named pipe without a writer opens at once (and reads as empty)
  // instead of blocking a search that walks into it.
  static FsResult<ReadOnlyFile> openNoWait(const std::string& path);

  ReadOnlyFile(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
  ~ReadOnlyFile();

  // One read of up to size bytes; 0 means end of file ("read <path>: ...").
  FsResult<size_t> read(char* buffer, size_t size);
  // Back to the first byte ("seek <path>: ...").
  tl::expected<void, FsError> rewind();

 private:
  ReadOnlyFile(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void close();

  intptr_t handle_ = -1;
  std::string path_;
};

}  // namespace quenra::platform
