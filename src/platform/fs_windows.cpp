/*
 * Implements path metadata, directory listing, link resolution and sequential file reading on the
 * Win32 API. Metadata comes by two routes, an open handle in queryPath or the find data in
 * listDirectory, and both go through typeFromAttributes and fromFileTime so that entries are
 * classified and dated alike. DirectoryReader works from its path, while ReadOnlyFile owns a
 * system handle stored as an integer, with -1 for closed. Error codes are fetched before any
 * cleanup call can replace them.
 */
#include <windows.h>

#include <string>

#include "platform/fs.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

namespace {

// 116444736000000001 ticks split into 11644473600 s and a remainder of 1, giving 0 s and 100 ns.
// One tick before the epoch gives -1 s and 999999900 ns: nanoseconds count forward even for
// negative seconds.
FileTime fromFileTime(FILETIME ft) {
  // FILETIME counts 100 ns ticks since 1601-01-01 (up to the year 30828); the Unix epoch is
  // 11644473600 s later. Whole seconds first, so that no step can overflow.
  ULARGE_INTEGER ticks;
  // The halves are copied singly because a FILETIME need not have the alignment of a 64-bit
  // integer.
  ticks.LowPart = ft.dwLowDateTime;
  ticks.HighPart = ft.dwHighDateTime;
  constexpr uint64_t kTicksPerSecond = 10000000;
  const int64_t seconds = static_cast<int64_t>(ticks.QuadPart / kTicksPerSecond) - 11644473600LL;
  const auto nanoseconds = static_cast<int32_t>((ticks.QuadPart % kTicksPerSecond) * 100);
  return FileTime{seconds, nanoseconds};
}

// The symlink test must come first, since a link to a directory carries the directory attribute
// too. Other reparse points, such as junctions, fall through and count as directories or files.
EntryType typeFromAttributes(DWORD attributes, DWORD reparseTag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && reparseTag == IO_REPARSE_TAG_SYMLINK) return EntryType::Symlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryType::Directory;
  return EntryType::File;
}

FsResult<FileStat> queryPath(const std::string& op, const std::string& path, bool followLinks) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // needed to open directories
  // With this flag the handle refers to the link itself; without it the system follows the link
  // and the target is described.
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h =
      CreateFileW(toUtf16(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                  nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(fsError(op, path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_ATTRIBUTE_TAG_INFO tag{};
  BOOL ok = GetFileInformationByHandle(h, &info);
  // Kept now because CloseHandle below may change the last error.
  DWORD code = ok ? 0 : GetLastError();
  // The basic information has no reparse tag, so it takes a second query. If that fails, the tag
  // stays zero and the entry is not taken for a symlink.
  if (ok && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof(tag));
  }
  CloseHandle(h);
  if (!ok) return tl::unexpected(fsError(op, path, code));
  FileStat out;
  out.type = typeFromAttributes(info.dwFileAttributes, tag.ReparseTag);
  // The high half is widened before the shift: high 1 and low 5 give 4294967301.
  out.size = (static_cast<int64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.modTime = fromFileTime(info.ftLastWriteTime);
  return out;
}

// "C:\data" becomes "C:\data\*" and "C:\" becomes "C:\*". An empty path gives "*", which matches
// in the current directory.
std::string withPattern(const std::string& path) {
  std::string pattern = path;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += '*';
  return pattern;
}

}  // namespace

FsResult<FileStat> statPath(const std::string& path) { return queryPath("CreateFile", path, true); }

FsResult<FileStat> lstatPath(const std::string& path) { return queryPath("CreateFile", path, false); }

// Appends to out without clearing it; when the listing fails midway, the entries found so far stay
// there.
std::optional<FsError> listDirectory(const std::string& path, std::vector<DirEntry>& out) {
  WIN32_FIND_DATAW data{};
  HANDLE h = FindFirstFileExW(toUtf16(withPattern(path)).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch,
                              nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::nullopt;  // an empty directory (no "." entry, e.g. a drive root)
    return fsError("open", path, code);
  }
  std::optional<FsError> failure;
  do {
    const wchar_t* name = data.cFileName;
    // In a do-while loop, continue jumps to the condition, so the search still advances past "."
    // and "..".
    if (name[0] == L'.' && (name[1] == L'\0' || (name[1] == L'.' && name[2] == L'\0'))) continue;
    FileStat stat;
    // For a reparse point the find data holds the tag in dwReserved0; for other entries
    // typeFromAttributes ignores the value.
    stat.type = typeFromAttributes(data.dwFileAttributes, data.dwReserved0);
    stat.size = stat.type == EntryType::Directory
                    ? 0
                    : static_cast<int64_t>((static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow);
    stat.modTime = fromFileTime(data.ftLastWriteTime);
    out.push_back(DirEntry{fromUtf16(name), stat.type, stat});
  } while (FindNextFileW(h, &data));
  // FindNextFileW returns false both at the end and on failure; only the code tells them apart,
  // and it must be read before FindClose.
  DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) failure = fsError("FindNextFile", path, code);
  FindClose(h);
  return failure;
}

// Starts the same search as listDirectory, so a missing or unreadable directory is reported at
// open. It needs just the first match and therefore does not ask for large fetches.
std::optional<FsError> probeDirectory(const std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE h =
      FindFirstFileExW(toUtf16(withPattern(path)).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND) return std::nullopt;
    return fsError("open", path, code);
  }
  FindClose(h);
  return std::nullopt;
}

// The find API lists and describes entries in one pass, so the reader needs no handle of its own:
// opening only checks that the directory can be listed.
FsResult<DirectoryReader> DirectoryReader::open(const std::string& path) {
  if (auto err = probeDirectory(path)) return tl::unexpected(*err);
  // The 0 is not a system handle, so close has nothing to release.
  return DirectoryReader(0, path);
}

void DirectoryReader::close() { handle_ = -1; }

std::optional<FsError> DirectoryReader::readAll(std::vector<DirEntry>& out) { return listDirectory(path_, out); }

// Entries from listDirectory carry their metadata, which is answered as it was at listing time
// without a system call.
FsResult<FileStat> DirectoryReader::lstatEntry(const DirEntry& entry, const std::string& entryPath) const {
  if (entry.stat) return *entry.stat;
  return lstatPath(entryPath);
}

// Opening follows the links, and the path is then asked of the handle reached. Access 0 is enough
// because no data is read.
FsResult<std::string> resolveSymlinks(const std::string& path) {
  HANDLE h = CreateFileW(toUtf16(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(fsError("CreateFile", path, GetLastError()));
  std::string out;
  DWORD code = finalPathOf(h, out);
  CloseHandle(h);
  if (code != 0) return tl::unexpected(fsError("GetFinalPathNameByHandle", path, code));
  return out;
}

// Without backup semantics, opening a directory fails here. The returned object takes over the
// handle.
FsResult<ReadOnlyFile> ReadOnlyFile::open(const std::string& path) {
  HANDLE h = CreateFileW(toUtf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) return tl::unexpected(fsError("open", path, GetLastError()));
  return ReadOnlyFile(reinterpret_cast<intptr_t>(h), path);
}

// Opening a file never waits for a writer here.
FsResult<ReadOnlyFile> ReadOnlyFile::openNoWait(const std::string& path) { return open(path); }

// INVALID_HANDLE_VALUE is -1 as well, and resetting to it makes a second close do nothing.
void ReadOnlyFile::close() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
}

FsResult<size_t> ReadOnlyFile::read(char* buffer, size_t size) {
  // ReadFile takes a 32-bit count, so a 3 GiB request reads at most 1 GiB; callers must go by the
  // returned size.
  DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), buffer, chunk, &got, nullptr)) {
    DWORD code = GetLastError();
    // End of file and a pipe whose writer has closed are both reported as 0 bytes, not as errors.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return size_t{0};
    return tl::unexpected(fsError("read", path_, code));
  }
  return static_cast<size_t>(got);
}

tl::expected<void, FsError> ReadOnlyFile::rewind() {
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(handle_), zero, nullptr, FILE_BEGIN)) {
    return tl::unexpected(fsError("seek", path_, GetLastError()));
  }
  return {};
}

}  // namespace quenra::platform
