#pragma once

// The copy routines of sftp_transfer: one file or one directory tree in either direction, the
// progress of a file, and the path rules on both sides. A file whose copy fails is removed from the
// destination; a remote name can never make a download write outside the local directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/reporter.h"
#include "ssh/sftp_client.h"
#include "ssh/sftp_transfer.h"

namespace quenra::ssh {

// Progress of the whole call: which top-level source is moving, and how many there are.
struct TransferProgress {
  ProgressFunc report;  // may be empty
  int64_t sourceIndex = 0;
  int64_t sourceCount = 0;
};

// The bytes of one file; reports "Transferring %s: %d/%d bytes" each time at least 1 MiB more has
// moved since the last report.
class ProgressCounter {
 public:
  ProgressCounter(const Context& ctx, const TransferProgress& progress, std::string fileName, int64_t total)
      : ctx_(ctx), progress_(progress), fileName_(std::move(fileName)), total_(total) {}
  void advance(int64_t bytes);

 private:
  const Context& ctx_;
  const TransferProgress& progress_;
  std::string fileName_;
  int64_t total_;
  int64_t bytes_ = 0;
  int64_t lastReport_ = 0;
};

inline constexpr int64_t kProgressStep = 1048576;

// Base name by the local rules (on Windows "\" separates too): "C:\data\a.txt" gives "a.txt".
std::string localBaseName(std::string_view path);
// Base name by POSIX rules: trailing "/" ignored, "" gives ".", "/" gives "/".
std::string remoteBaseName(std::string_view path);
// Parent by POSIX rules: "a/b" gives "a", "a" gives ".", "/a" gives "/".
std::string remoteDirName(std::string_view path);
// dir + "/" + name, without doubling a slash that dir ends with.
std::string joinRemote(std::string_view dir, std::string_view name);

// A remote path below the downloaded directory, relative to it and with "\" counted as a separator
// as well, cleaned; nullopt when it would lead out of the directory ("..", "../x", "a/../../x").
std::optional<std::string> cleanDownloadRelative(std::string_view rel);

// The message of items refused by the containment check.
std::string outsideDownloadMessage(std::string_view remotePath);

// One file each way; the result is the number of bytes copied.
Result<int64_t> uploadFile(const Context& ctx, SftpClient& sftp, const std::string& localPath,
                           const std::string& remotePath, int64_t size, const TransferProgress& progress);
Result<int64_t> downloadFile(const Context& ctx, SftpClient& sftp, const std::string& remotePath,
                             const std::string& localPath, int64_t size, const TransferProgress& progress);

// Directory trees: items and bytes are added as files go; the error, when one is returned, aborted
// the rest of the tree.
Status uploadDir(const Context& ctx, SftpClient& sftp, const std::string& localDir, const std::string& destination,
                 const TransferProgress& progress, std::vector<SFTPTransferItem>& items, int64_t& bytes);
Status downloadDir(const Context& ctx, SftpClient& sftp, const std::string& remoteDir, const std::string& localRoot,
                   const TransferProgress& progress, std::vector<SFTPTransferItem>& items, int64_t& bytes);

}  // namespace quenra::ssh
