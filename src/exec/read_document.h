#pragma once

// read_document: a rich document (PDF, Office, HTML, images, archives, data files) from a local file
// or a web address, converted to Markdown by MarkItDown, which a short script runs through
// python_execute. The Markdown comes back through a temporary file; a long text is cut and kept
// whole in a spill file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/context.h"
#include "core/record.h"
#include "core/tool_types.h"

namespace quenra::exec {

struct ReadDocumentInput {
  std::string path;
  std::optional<int64_t> timeoutSecs;
};

struct ReadDocumentOutput {
  std::string message;
  std::string content;
  std::optional<TruncationInfo> truncation;
  std::optional<std::string> title;
  std::string elapsed;
};

constexpr int64_t kReadDocumentDefaultTimeoutSecs = 120;
constexpr size_t kDocumentContentCap = 131072;
constexpr size_t kDocumentReadLimit = 135168;
constexpr std::string_view kConverterRequirement = "markitdown[all]";

// With agent tools on, plain text and source code are pointed to read_files.
std::string readDocumentDescription(bool agentTools);
RangeMap readDocumentRanges();

// The text as a JSON string, which is also a Python string literal. JSON never needs "\/" and
// none is written. Bytes that are not UTF-8 (possible in POSIX file names) become "\udcXX", the
// form in which Python itself names such bytes in a file name, so the literal opens that very file.
std::string pythonStringLiteral(std::string_view text);

// The conversion script: converts the source and writes the Markdown into the result file, then
// prints {"title": ...} on standard output.
std::string buildConversionScript(std::string_view source, std::string_view resultPath);

// The title from what the script printed: none for blank output or an empty title; Decode
// "failed to parse document conversion metadata" when it is not the metadata object.
Result<std::optional<std::string>> parseMarkitdownPayload(std::string_view stdoutText);

ToolOutcome<ReadDocumentOutput> readDocument(const Context& ctx, const ReadDocumentInput& in);

inline auto readDocumentTool(bool agentTools) {
  return toolSpec<ReadDocumentInput, ReadDocumentOutput>("read_document", readDocumentDescription(agentTools),
                                                          &readDocument, readDocumentRanges());
}

}  // namespace quenra::exec

template <>
struct quenra::record::Describe<quenra::exec::ReadDocumentInput> {
  using T = quenra::exec::ReadDocumentInput;
  static constexpr auto fields = std::tuple{
      field("path", &T::path,
            "Absolute path to a local file (with '~'/'~/' expanded) or an http/https URL. Relative paths are "
            "rejected. Missing files fail fast with a NotFound error before any conversion runs. Example: "
            "/Users/username/Documents/report.pdf"),
      field("timeout_secs", &T::timeoutSecs,
            "Execution timeout in seconds (min: 1, default: 120, max: 3600). Increase for large files or slow "
            "OCR/transcription operations")};
};

template <>
struct quenra::record::Describe<quenra::exec::ReadDocumentOutput> {
  using T = quenra::exec::ReadDocumentOutput;
  static constexpr auto fields = std::tuple{
      field("message", &T::message, "Human-readable status message with truncation information if applicable"),
      field("content", &T::content, "The document content in Markdown format (first 128KB if truncated)"),
      field("truncation", &T::truncation, "Truncation metadata for the content"),
      field("title", &T::title, "Document title extracted from the source file, if available"),
      field("elapsed", &T::elapsed, "Execution time in human-readable format")};
};
