/*
 * Declares a tool that copies files over SFTP: the records for its arguments and results, its
 * limits and the functions behind it. sftpTransferTool ties these together by handing toolSpec the
 * entry function, the description and the range and enum maps. The Describe specialisations give
 * the record members their outside keys and help texts, so a new member needs an entry there too.
 */
#pragma once

// sftp_transfer: files and directory trees between the local machine and a configured SSH server,
// in either direction, several sources per call, each file reported on its own.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "config/config.h"
#include "core/context.h"
#include "core/record.h"
#include "core/reporter.h"
#include "core/tool_types.h"
#include "ssh/pool.h"

namespace quenra::ssh {

// direction is plain text here; the two accepted words are 'upload' and 'download', and they
// decide which side sources and destination refer to.
struct SFTPTransferInput {
  std::string connection;
  std::string direction;
  std::vector<std::string> sources;
  std::string destination;
  // Empty means the caller gave none, which is kept apart from an explicit 0, a value below the
  // stated minimum of 1.
  std::optional<int64_t> timeoutSecs;
};

struct SFTPTransferItem {
  std::string path;
  int64_t bytes = 0;
  std::optional<ItemError> error;
};

struct SFTPTransferOutput {
  std::string message;
  // Counts files left out of items too: with files of 10, 20 and 30 bytes and only the first two
  // listed, this is 60 while the listed bytes add up to 30.
  int64_t totalBytes = 0;
  std::vector<SFTPTransferItem> items;
  std::string elapsed;
  std::optional<TruncationInfo> truncation;
};

// The timeout_secs help text spells out both limits as numbers, so a change here has to be made
// there too.
constexpr int64_t kSFTPDefaultTimeoutSecs = 600;
constexpr int64_t kSFTPMaxTimeoutSecs = 3600;
constexpr size_t kSFTPMaxItems = 500;

extern const std::string_view kSFTPTransferDescription;

RangeMap sftpTransferRanges();
EnumMap sftpTransferEnums();

// The validation messages of the arguments, in the order they are checked.
std::optional<Error> validateSFTPInput(const SFTPTransferInput& in);

ToolOutcome<SFTPTransferOutput> sftpTransfer(const Context& ctx, const config::Config& cfg, SSHPool& pool,
                                             const ProgressFunc& progress, const SFTPTransferInput& in);

inline auto sftpTransferTool() {
  return toolSpec<SFTPTransferInput, SFTPTransferOutput>("sftp_transfer", std::string(kSFTPTransferDescription),
                                                         &sftpTransfer, sftpTransferRanges(), sftpTransferEnums());
}

}  // namespace quenra::ssh

template <>
struct quenra::record::Describe<quenra::ssh::SFTPTransferInput> {
  using T = quenra::ssh::SFTPTransferInput;
  // A tuple rather than an array, because entries for string, vector and optional members have
  // different types.
  static constexpr auto fields = std::tuple{
      field("connection", &T::connection,
            "SSH connection name from configured servers. Use ssh_list_connections to see available names"),
      field("direction", &T::direction,
            "Transfer direction: 'upload' (local to remote) or 'download' (remote to local)"),
      field("sources", &T::sources,
            "Source paths to transfer. Can be files or directories. For upload: local paths. For download: remote "
            "paths"),
      field("destination", &T::destination,
            "Destination path (file or directory). For upload: remote path. For download: local path"),
      field("timeout_secs", &T::timeoutSecs, "Timeout in seconds (min: 1, default: 600, max: 3600)")};
};

template <>
struct quenra::record::Describe<quenra::ssh::SFTPTransferItem> {
  using T = quenra::ssh::SFTPTransferItem;
  // For example, a source directory site holding css/main.css is reported as site/css/main.css,
  // while the single file /tmp/a.txt is reported as a.txt.
  static constexpr auto fields = std::tuple{
      field("path", &T::path,
            "Path of the transferred file: the file's base name for single-file sources, the directory name plus "
            "the path inside it for directory sources, and the source path as given for items that failed before "
            "transferring (not found, directory walk failure)"),
      field("bytes", &T::bytes, "Number of bytes transferred"),
      field("error", &T::error, "Per-item error. Nil means success")};
};

template <>
struct quenra::record::Describe<quenra::ssh::SFTPTransferOutput> {
  using T = quenra::ssh::SFTPTransferOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message"),
      field("total_bytes", &T::totalBytes,
            "Total bytes transferred across all items, including any omitted from the truncated items list"),
      field("items", &T::items, "Per-file transfer results (may be truncated; see truncation)"),
      field("elapsed", &T::elapsed, "Transfer time"),
      field("truncation", &T::truncation,
            "Truncation metadata for the items list. Message counts and total_bytes still cover every file")};
};
