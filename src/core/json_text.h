#pragma once

// JSON text written piece by piece, for callers that produce large documents without building a
// Json value first. Every function writes exactly the bytes dumpJson writes for the same value.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace quenra::jsontext {

// True when none of the 8 bytes at p is written other than as itself inside a JSON string: no
// control character, quote, backslash or non-ASCII byte.
inline bool eightPlainBytes(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool below0x20 = ((w - 0x20 * kOnes) & ~w & kHigh) != 0;
  return (w & kHigh) == 0 && !below0x20 && !hasZeroByte(w ^ ('"' * kOnes)) && !hasZeroByte(w ^ ('\\' * kOnes));
}

// A JSON string: quotes, the escapes \" \\ \b \f \n \r \t and \u00XX for the other control
// characters; all else as it is. Invalid UTF-8 is written as dumpJson writes it (U+FFFD).
void appendString(std::string& out, std::string_view text);

void appendInteger(std::string& out, int64_t value);
void appendUnsigned(std::string& out, uint64_t value);

// The shortest text that reads back as the same double ("1.0" for a whole number); null for NaN
// and the infinities, which JSON cannot hold.
void appendDouble(std::string& out, double value);

}  // namespace quenra::jsontext
