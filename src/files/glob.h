#pragma once

// Glob patterns with "**" support, shared by the walker, .gitignore rules and the file tools.
//
// Backslashes count as "/" in pattern and path alike, and "/" is the only separator. "*" matches a
// run of characters other than "/", "?" one such character, "[...]" a class (ranges, leading "!" or
// "^" negates), "{a,b}" alternatives, and "**" as a whole path segment zero or more directories.
// Matching is case-sensitive and covers the whole path.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace quenra::files {

// The text of the error for a malformed pattern (unclosed "[" or "{").
inline constexpr std::string_view kBadPatternText = "syntax error in pattern";

// Brace groups are expanded into separate brace-free variants; these bound the expansion so that a
// hostile pattern cannot exhaust memory or time. A pattern beyond them is rejected with a message
// that names the limit.
inline constexpr size_t kMaxGlobAlternatives = 4096;
inline constexpr size_t kMaxGlobExpandedBytes = 1024 * 1024;
inline constexpr size_t kMaxGlobBraceDepth = 64;

class Glob {
 public:
  // Fails with kBadPatternText for a malformed pattern.
  static Result<Glob> compile(std::string_view pattern);

  // The path may use "/" or "\" as separator. A long match looks at the context now and then and
  // gives up (no match) once it has ended, so a cancelled walk is not held up by one hostile pattern.
  bool matches(std::string_view path, const Context* ctx = nullptr) const;

  struct Token {
    enum class Kind : uint8_t { Literal, AnyChar, Star, Class };
    Kind kind = Kind::Literal;
    bool negated = false;                             // Class only
    std::string literal;                              // Literal only
    std::vector<std::pair<int32_t, int32_t>> ranges;  // Class only: inclusive code point ranges
  };

  // One "/"-free part of the pattern.
  struct Segment {
    enum class Kind : uint8_t { DoubleStar, Literal, AnyText, Tokens };
    Kind kind = Kind::Tokens;
    std::string literal;  // Literal only
    std::vector<Token> tokens;
  };

  // One brace-free variant of the pattern; runs of "**" segments are one segment.
  struct Alternative {
    std::vector<Segment> segments;
    size_t doubleStars = 0;
  };

 private:
  std::vector<Alternative> alternatives_;
};

// Matches one path against one pattern; the error is set only for a malformed pattern. Callers test a
// pattern's validity by matching it against "dummy".
Result<bool> globMatch(std::string_view pattern, std::string_view path);

}  // namespace quenra::files
