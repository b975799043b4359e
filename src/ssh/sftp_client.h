#pragma once

// An SFTP (version 3) client over one channel of a connection. Requests carry ids, so any number
// may be outstanding: file copies keep a window of reads or writes in flight instead of paying one
// round trip per chunk. Every request waits for its answer until the caller's context ends, and
// close() from any thread fails every pending request at once.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ssh/connection.h"

namespace quenra::ssh {

struct SftpAttributes {
  uint32_t flags = 0;
  uint64_t size = 0;
  uint32_t permissions = 0;
  uint32_t mtime = 0;

  bool hasSize() const { return (flags & 0x1) != 0; }
  bool hasPermissions() const { return (flags & 0x4) != 0; }
  bool isDirectory() const { return hasPermissions() && (permissions & 0170000) == 0040000; }
  bool isRegular() const { return hasPermissions() && (permissions & 0170000) == 0100000; }
  bool isSymlink() const { return hasPermissions() && (permissions & 0170000) == 0120000; }
};

struct SftpEntry {
  std::string name;
  SftpAttributes attrs;
};

// Flags of openFile.
inline constexpr uint32_t kSftpOpenRead = 0x01;
inline constexpr uint32_t kSftpOpenWrite = 0x02;
inline constexpr uint32_t kSftpOpenCreate = 0x08;
inline constexpr uint32_t kSftpOpenTruncate = 0x10;

// The largest write the OpenSSH server accepts in one request, and the size of every read.
inline constexpr size_t kSftpChunk = 64 * 1024;

class SftpClient {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;
  struct Reply;  // one reply of the server

  // Opens the "sftp" subsystem on the connection and agrees on the protocol version; nullopt when
  // the deadline passed or cancel ended first (whatever was opened is closed then).
  static std::optional<Result<std::shared_ptr<SftpClient>>> open(Connection& connection, Clock::time_point deadline,
                                                                 const Context* cancel = nullptr);

  explicit SftpClient(std::shared_ptr<State> state);
  ~SftpClient();  // closes
  SftpClient(const SftpClient&) = delete;
  SftpClient& operator=(const SftpClient&) = delete;

  // Safe from any thread: every pending and later request fails with "SFTP session closed".
  void close();

  // Each of these waits for the server until ctx ends (then it fails with ctx's error).
  Result<SftpAttributes> stat(const Context& ctx, const std::string& path);   // follows links
  Result<SftpAttributes> lstat(const Context& ctx, const std::string& path);  // does not
  Result<std::string> openFile(const Context& ctx, const std::string& path, uint32_t flags);
  Status closeHandle(const Context& ctx, const std::string& handle);
  Status mkdir(const Context& ctx, const std::string& path);
  // Creates the directory and every missing parent; an existing directory is fine.
  Status mkdirAll(const Context& ctx, const std::string& path);
  Status remove(const Context& ctx, const std::string& path);
  // The entries of a directory ("." and ".." left out), in the order the server lists them.
  Result<std::vector<SftpEntry>> readDir(const Context& ctx, const std::string& path);

  // Reads the open file from its start to its end, handing each chunk to sink in order and its size
  // to onChunk; returns the bytes read. Stops at the first error of either side.
  Result<int64_t> readAll(const Context& ctx, const std::string& handle,
                          const std::function<Status(std::string_view)>& sink,
                          const std::function<void(int64_t)>& onChunk);
  // Writes what source yields (0 bytes: the end) to the open file from its start; onChunk gets the
  // size of each chunk the server has confirmed. Returns the bytes confirmed.
  Result<int64_t> writeAll(const Context& ctx, const std::string& handle,
                           const std::function<Result<size_t>(char* buffer, size_t size)>& source,
                           const std::function<void(int64_t)>& onChunk);

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quenra::ssh
