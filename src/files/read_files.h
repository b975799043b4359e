#pragma once

// The read_files tool: numbered lines of text files, base64 data of images, a per-file error for
// everything else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/context.h"
#include "core/json.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::files {

extern const std::string_view kReadFilesDescription;

inline constexpr int64_t kDefaultLineLimit = 2000;
inline constexpr int64_t kLineLimitCeiling = 1000000;
inline constexpr int64_t kMaxLinesPerRange = 100000;
inline constexpr int64_t kMaxSelectedLines = 1000000;
inline constexpr size_t kBinaryProbeBytes = 8192;
inline constexpr size_t kStoredLineBytes = 16384;
inline constexpr size_t kShownLineChars = 2000;
inline constexpr int64_t kImageSizeCap = 5242880;
inline constexpr size_t kParallelReads = 16;

struct FileEntry {
  std::string path;
  std::optional<std::vector<std::string>> lineRanges;
  std::optional<int64_t> offset;
  std::optional<int64_t> limit;
};

struct ReadFilesInput {
  std::vector<FileEntry> files;
  std::optional<int64_t> maxLines;
};

struct TextContent {
  std::vector<std::string> lines;
  int64_t lineCount = 0;
  std::optional<TruncationInfo> truncation;
};

struct ImageContent {
  std::string contentType;
  std::string base64;
  int64_t size = 0;
};

// Exactly one of error, content and image is set.
struct FileResult {
  std::string path;
  std::optional<ItemError> error;
  std::optional<TextContent> content;
  std::optional<ImageContent> image;
};

struct ReadFilesOutput {
  std::string message;
  std::vector<FileResult> results;
};

// Schema bounds of the input: max_lines 1 to 1000000, at least one file.
const RangeMap& readFilesRanges();

// Fails only when the list is empty, max_lines is below 1, or the request is cancelled; every
// problem with one file is reported in that file's result.
// Lines and images are cut, in input order, where they would cost more than the reply budget
// (structuredOutputBudget) or the given one: the cut file's content carries truncation, an image that
// does not fit becomes a "too_large" error, and the message says so.
ToolOutcome<ReadFilesOutput> readFiles(const Context& ctx, const ReadFilesInput& in);
ToolOutcome<ReadFilesOutput> readFiles(const Context& ctx, const ReadFilesInput& in, size_t replyBudget);

// One file, with the effective line limit; exposed for tests.
FileResult readFileEntry(const Context& ctx, const FileEntry& entry, int64_t lineLimit);

// The MCP content items of a result: a text item per text file or error, and for an image a text
// item naming it followed by an image item.
Json buildReadFilesContent(const ReadFilesOutput& output);

// read_files builds its own content items (text and images) with buildReadFilesContent.
inline auto readFilesTool() {
  ToolOutcome<ReadFilesOutput> (*handler)(const Context&, const ReadFilesInput&) = &readFiles;
  return toolSpec<ReadFilesInput, ReadFilesOutput>("read_files", std::string(kReadFilesDescription), handler,
                                                    readFilesRanges());
}

// One line range ("1-10", "20"): the first and last line, or nullopt when malformed.
struct LineRange {
  int64_t first = 0;
  int64_t last = 0;
};
std::optional<LineRange> parseLineRange(std::string_view text);

}  // namespace quenra::files

template <>
struct quenra::record::Describe<quenra::files::FileEntry> {
  using T = quenra::files::FileEntry;
  static constexpr auto fields = std::tuple{
      field("path", &T::path, "Absolute path to the file"),
      field("line_ranges", &T::lineRanges,
            "Line ranges to read (e.g. [\"1-10\", \"20\", \"30-40\"]). Numbers are decimal (\"010\" means line 10); "
            "malformed ranges are skipped, and a list with no valid range is an error. Each range selects at most "
            "100000 lines and the whole list at most 1000000 distinct lines. Takes precedence over offset/limit "
            "when both are provided"),
      field("offset", &T::offset, "1-indexed starting line number. Ignored when line_ranges is set"),
      field("limit", &T::limit, "Maximum number of lines to read from offset. Ignored when line_ranges is set")};
};

template <>
struct quenra::record::Describe<quenra::files::ReadFilesInput> {
  using T = quenra::files::ReadFilesInput;
  static constexpr auto fields = std::tuple{
      field("files", &T::files, "Array of file entries to read. At least one required"),
      field("max_lines", &T::maxLines,
            "Maximum number of lines to return per file (default: 2000, max: 1000000). Longer files are cut and "
            "flagged in that file's content.truncation")};
};

template <>
struct quenra::record::Describe<quenra::files::TextContent> {
  using T = quenra::files::TextContent;
  static constexpr auto fields = std::tuple{
      field("lines", &T::lines, "Formatted lines with line-number prefixes"),
      field("line_count", &T::lineCount, "Number of lines returned"),
      field("truncation", &T::truncation, "Truncation metadata when default line limits shortened the result")};
};

template <>
struct quenra::record::Describe<quenra::files::ImageContent> {
  using T = quenra::files::ImageContent;
  static constexpr auto fields = std::tuple{field("content_type", &T::contentType, "MIME type of the image"),
                                            field("base64", &T::base64, "Base64-encoded image data"),
                                            field("size", &T::size, "Size of the image in bytes")};
};

template <>
struct quenra::record::Describe<quenra::files::FileResult> {
  using T = quenra::files::FileResult;
  static constexpr auto fields =
      std::tuple{field("path", &T::path, "File path"),
                 field("error", &T::error, "Structured per-file error. Nil when the read succeeded"),
                 field("content", &T::content, "Text content if file is text"),
                 field("image", &T::image, "Image content if file is an image")};
};

template <>
struct quenra::record::Describe<quenra::files::ReadFilesOutput> {
  using T = quenra::files::ReadFilesOutput;
  static constexpr auto fields = std::tuple{field("message", &T::message, "Human-readable status message"),
                                            field("results", &T::results, "Results for each requested file")};
};
