#pragma once

// A quick search for any of a few literals, exactly or without regard to ASCII case: what grep_files
// looks for before it asks the regular expression, when every match must contain one of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenra::files {

class LiteralSet {
 public:
  // Each literal at least one byte long; with ignoreCase, in lower case (ASCII).
  LiteralSet(std::vector<std::string> literals, bool ignoreCase);

  // Remembers, per literal, where it occurs next in one text, so that a scan over the text finds
  // each occurrence once however the literals interleave.
  class Scan {
   public:
    Scan(const LiteralSet& set, std::string_view text);
    // The first position at or after `from` where some literal begins, or npos.
    size_t next(size_t from);

   private:
    const LiteralSet& set_;
    std::string_view text_;
    std::vector<size_t> found_;  // per literal: its first position at or after the last `from`
  };

  const std::vector<std::string>& literals() const { return literals_; }

 private:
  struct Literal {
    std::string text;
    size_t rare = 0;  // the position of its least common byte
    uint8_t lower = 0;
    uint8_t upper = 0;  // the same byte in upper case, or the byte itself
  };
  bool matchesAt(const Literal& literal, const char* at) const;
  size_t find(const Literal& literal, std::string_view text, size_t from) const;

  std::vector<std::string> literals_;
  bool ignoreCase_;
  std::vector<Literal> table_;
};

}  // namespace quenra::files
