#pragma once

// Searching one file for a line that matches a regular expression, as grep_files does it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "files/literal_scan.h"

namespace re2 {
class RE2;
}

namespace quenra::files {

inline constexpr size_t kGrepBinaryProbeBytes = 8192;
inline constexpr int64_t kGrepLineLimit = 64 * 1024;
inline constexpr int64_t kGrepMaxLineLimit = 10 * 1024 * 1024;
inline constexpr int64_t kGrepCancelCheckLines = 1024;
// Files are read this much at a time.
inline constexpr size_t kGrepReadChunkBytes = 128 * 1024;

// A compiled grep expression: the expression matched against single lines, and, where it can be built
// without changing which lines match, a variant that finds candidate lines in a whole buffer at once.
// Immutable after compile; shareable across threads.
class GrepPattern {
 public:
  // RE2 syntax without flags (case-sensitive unless the pattern sets a flag); fails with RE2's reason.
  static Result<GrepPattern> compile(std::string_view pattern);

  const re2::RE2& lineRegex() const { return *line_; }
  // Null when candidate lines cannot be found from the whole buffer.
  const re2::RE2* bufferRegex() const { return buffer_.get(); }
  // The buffer variant finds line ends only where lines end in a plain "\n".
  bool bufferNeedsPlainLineEnds() const { return bufferNeedsPlainLineEnds_; }
  // Literals of which every match holds at least one (the required literals of the expression,
  // from RE2's prefilter), to be looked for without regard to ASCII case; null when there are none.
  const LiteralSet* literals() const { return literals_.get(); }
  // The literals hold "k" or "s" and the expression may ignore case, where the Kelvin sign and the
  // long s also match: text holding those needs the expression itself.
  bool literalsMissUnicodeFolds() const { return literalsMissUnicodeFolds_; }

 private:
  std::shared_ptr<const re2::RE2> line_;
  std::shared_ptr<const re2::RE2> buffer_;
  bool bufferNeedsPlainLineEnds_ = false;
  std::shared_ptr<const LiteralSet> literals_;
  bool literalsMissUnicodeFolds_ = false;
};

enum class GrepOutcome { NoMatch, Match, Binary };

struct GrepFileResult {
  GrepOutcome outcome = GrepOutcome::NoMatch;
  std::optional<Error> error;     // open, read and scan failures, and cancellation
  bool permissionDenied = false;  // the failure was a denied access
};

// Reusable read buffer of one searching thread.
struct GrepScratch {
  std::string buffer;
};

// Matched, binary (a zero byte in the first 8192 bytes, or a line longer than the accepted length),
// or no match; an error when the file cannot be opened, read or scanned, or when the context ends.
GrepFileResult grepFile(const Context& ctx, const std::string& path, const GrepPattern& pattern);
// knownSize, when not negative, is the size the file had a moment ago: a first read that is short of
// the buffer and gives exactly that many bytes has reached the end, which saves a read per small file.
GrepFileResult grepFile(const Context& ctx, const std::string& path, const GrepPattern& pattern, GrepScratch& scratch,
                        int64_t knownSize = -1);

// The longest line accepted in a file of the given size.
int64_t grepLineLimit(int64_t fileSize);

}  // namespace quenra::files
