#pragma once

// The write_files tool: whole files created or replaced atomically, each entry on its own.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::files {

extern const std::string_view kWriteFilesDescription;

inline constexpr int64_t kMaxWriteContentBytes = 10485760;
inline constexpr size_t kParallelWrites = 16;
inline constexpr uint32_t kNewFileBits = 0644;
inline constexpr uint32_t kNewDirectoryBits = 0755;

struct FileWrite {
  std::string path;
  std::string content;
};

struct WriteFilesInput {
  std::vector<FileWrite> files;
  std::optional<bool> overwrite;
};

struct WriteResult {
  std::string path;
  std::optional<ItemError> error;
  std::optional<int64_t> bytesWritten;
};

struct WriteFilesOutput {
  std::string message;
  std::vector<WriteResult> results;
};

// Schema bounds of the input: at least one file.
const RangeMap& writeFilesRanges();

// Fails only when the list is empty; every problem with one entry is reported in its result.
ToolOutcome<WriteFilesOutput> writeFiles(const Context& ctx, const WriteFilesInput& in);

inline auto writeFilesTool() {
  return toolSpec<WriteFilesInput, WriteFilesOutput>("write_files", std::string(kWriteFilesDescription),
                                                      &writeFiles, writeFilesRanges());
}

// One entry whose path is already expanded and absolute and whose content is within the cap:
// creates the parent directories and writes the file.
WriteResult writeFile(const std::string& path, const std::string& content, bool overwrite);

}  // namespace quenra::files

template <>
struct quenra::record::Describe<quenra::files::FileWrite> {
  using T = quenra::files::FileWrite;
  static constexpr auto fields =
      std::tuple{field("path", &T::path, "Absolute path to the file"),
                 field("content", &T::content, "Content to write to the file (max 10 MB per file)")};
};

template <>
struct quenra::record::Describe<quenra::files::WriteFilesInput> {
  using T = quenra::files::WriteFilesInput;
  static constexpr auto fields =
      std::tuple{field("files", &T::files, "List of files to write. At least one required"),
                 field("overwrite", &T::overwrite, "Whether to overwrite existing files (default: false)")};
};

template <>
struct quenra::record::Describe<quenra::files::WriteResult> {
  using T = quenra::files::WriteResult;
  static constexpr auto fields = std::tuple{
      field("path", &T::path, "File path"),
      field("error", &T::error, "Structured per-file error. Nil when the write succeeded"),
      field("bytes_written", &T::bytesWritten, "Number of bytes written. Set only on success")};
};

template <>
struct quenra::record::Describe<quenra::files::WriteFilesOutput> {
  using T = quenra::files::WriteFilesOutput;
  static constexpr auto fields = std::tuple{field("message", &T::message, "Human-readable status message"),
                                            field("results", &T::results, "Per-file results")};
};
