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

  // The first position at or after `from` where one of the literals begins, or npos. One pass over
  // the text for all the literals together.
  size_t find(std::string_view text, size_t from = 0) const;

  const std::vector<std::string>& literals() const { return literals_; }

 private:
  // Two bytes of a literal at their offsets, the rarest ones in source code: only where both
  // stand in place is the whole literal compared. Each byte is kept 16 times over, ready to be
  // compared with 16 bytes of text at once.
  struct Probe {
    alignas(16) uint8_t firstByte[16];
    alignas(16) uint8_t firstFold[16];  // 0x20 where the byte is a letter found in either case, else 0
    alignas(16) uint8_t secondByte[16];
    alignas(16) uint8_t secondFold[16];
    size_t first = 0;
    size_t second = 0;
    uint32_t literal = 0;
  };

  bool probeHits(const Probe& probe, const uint8_t* at) const;
  bool matchesAt(const std::string& literal, const uint8_t* at) const;
  // Whether some literal begins at `at`; the text ends at `end`.
  bool anyBeginsAt(const uint8_t* at, const uint8_t* end) const;
  const uint8_t* firstBeginning(const uint8_t* at, int mask, const uint8_t* end) const;
  // The fast loop, 16 positions at a time from `at` (which it moves on) while all probes fit
  // before `end`: the first position where a literal begins, or null.
  template <size_t K>
  const uint8_t* scanBlocks(const uint8_t*& at, const uint8_t* end) const;
  const uint8_t* scanBlocksOfMany(const uint8_t*& at, const uint8_t* end) const;

  std::vector<std::string> literals_;
  bool ignoreCase_;
  std::vector<Probe> probes_;  // one per literal
  size_t shortest_ = 0;
  size_t farthestProbe_ = 0;  // the largest probe offset
};

}  // namespace quenra::files
