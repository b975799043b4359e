#pragma once

// Spill files and the one-shot cutting steps for texts that are too long to return whole. The full
// text goes to a file in ~/.quenra/output whose path is returned next to the cut text.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/tool_types.h"
#include "platform/process_output_file.h"

namespace quenra::exec {

// A text as returned to the caller: possibly cut, and where the whole of it was saved (empty when it
// was not saved).
struct CaptureResult {
  std::string text;
  bool truncated = false;
  std::string savedPath;
};

constexpr std::string_view kTailMarker = "[truncated]...\n";
constexpr std::string_view kHeadMarker = "\n...[truncated]";
constexpr std::string_view kMiddleMarker = "\n...[middle truncated]...\n";

// ~/.quenra/output (empty when the home directory is unknown).
std::string outputDir();

// Creates a new file in dir named by the pattern, whose "*" becomes a random decimal number,
// exclusively and readable by the owner only; a name that is taken is retried with another number.
Result<platform::OutputFile> createNumberedFile(const std::string& dir, std::string_view pattern);

// Creates a new spill file "<prefix>_<random number>.<extension>" in the spill directory (made with
// its parents when missing), exclusively and readable by the owner only.
Result<platform::OutputFile> createOutputFile(std::string_view prefix, std::string_view extension);

// Writes content to a new spill file and returns its cleaned full path; empty when any step failed
// (a partly written file is deleted).
std::string saveToOutputFile(std::string_view content, std::string_view prefix, std::string_view extension);

// Cutting without a spill file. The tail form starts on a character boundary behind kTailMarker; the
// head form ends on a character boundary before kHeadMarker.
std::pair<std::string, bool> truncateToTail(std::string_view text, size_t maxBytes);
std::pair<std::string, bool> truncateToHead(std::string_view text, size_t maxBytes);

// Text longer than the limit is saved whole (prefix, "txt") and returned cut: its tail, its head, or
// its head and tail around kMiddleMarker. Shorter text comes back unchanged.
CaptureResult processLargeOutput(std::string_view text, std::string_view prefix, size_t maxBytes);
CaptureResult processLargeOutputHead(std::string_view text, std::string_view prefix, size_t maxBytes);
CaptureResult processLargeOutputHeadTail(std::string_view text, std::string_view prefix, size_t headBytes,
                                         size_t tailBytes);

// Removes the files (never directories) of the spill directory last modified more than maxAge ago.
// A missing directory removes nothing; an unknown home directory or an unreadable directory fails.
Result<int> cleanupOutputDir(std::chrono::system_clock::duration maxAge);

// Runs cleanupOutputDir with seven days on a thread of its own, not awaited, and logs how many files
// it removed when there were any. Errors are ignored: the clean-up is tidying, never a reason to stop.
void startOutputCleanup();

// The truncation record of one stream: present when the text was cut or saved.
std::optional<TruncationInfo> truncationInfoFor(const CaptureResult& result);

}  // namespace quenra::exec
