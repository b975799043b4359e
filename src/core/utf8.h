#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenra::utf8 {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes the character at s[i]. Returns its length in bytes (1 to 4) and the code point, or
// length 1 and -1 for a byte that does not start a valid sequence (overlong forms, surrogates and
// values beyond U+10FFFF are invalid, as are truncated sequences).
struct Decoded {
  int32_t rune;
  size_t size;
};
Decoded decode(std::string_view s, size_t i);

bool isValid(std::string_view s);

// Appends the UTF-8 encoding of a code point (invalid ones as U+FFFD).
void append(std::string& out, uint32_t rune);

// Replaces each run of invalid bytes by one U+FFFD; valid text is returned unchanged.
std::string toValid(std::string_view s);

// The largest n <= maxBytes such that s.substr(0, n) does not end inside a character.
size_t headCut(std::string_view s, size_t maxBytes);
// The smallest start such that s.substr(start) has at most maxBytes bytes and does not begin
// inside a character.
size_t tailStart(std::string_view s, size_t maxBytes);

// Number of characters (invalid bytes count one each).
size_t runeCount(std::string_view s);
// Byte length of the first maxRunes characters.
size_t prefixBytesForRunes(std::string_view s, size_t maxRunes);

}  // namespace quenra::utf8
