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

#include "core/error.h"

namespace quenra::files {

// The text of the error for a malformed pattern (unclosed "[" or "{").
inline constexpr std::string_view kBadPatternText = "syntax error in pattern";

class Glob {
 public:
  // Fails with kBadPatternText for a malformed pattern.
  static Result<Glob> compile(std::string_view pattern);

  // The path may use "/" or "\" as separator.
  bool matches(std::string_view path) const;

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

  // One brace-free variant of the pattern.
  using Alternative = std::vector<Segment>;

 private:
  std::vector<Alternative> alternatives_;
};

// Matches one path against one pattern; the error is set only for a malformed pattern. Callers test a
// pattern's validity by matching it against "dummy".
Result<bool> globMatch(std::string_view pattern, std::string_view path);

}  // namespace quenra::files
