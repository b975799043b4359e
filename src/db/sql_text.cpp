/*
 * Finds blanks, first words and leading keywords in SQL text by walking its bytes.
 * sqlSpaceLengthAt is the one test for a blank: trimming, word cutting and the backward scan all
 * go through it, so they agree on where a word ends. Apart from the upper-cased copy, the text
 * results are views into the caller's string and must not outlive it.
 */
#include "db/sql_text.h"

#include "core/utf8.h"

namespace quenra::db {

namespace {

bool isUnicodeSpace(int32_t rune) {
  switch (rune) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

bool isWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Byte length of the white-space character that ends at text[end - 1], or 0.
size_t spaceLengthBefore(std::string_view text, size_t end) {
  size_t start = end;
  // step back over at most three continuation bytes to the lead byte of the last character
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  // Decoding forward from start has to land exactly on end, or the bytes stepped over are no
  // blank. For the bytes 78 C2 A0 and end 3, start moves back to 1, the length is 2, and 1 + 2
  // matches.
  size_t length = sqlSpaceLengthAt(text, start);
  return start + length == end ? length : 0;
}

}  // namespace

size_t sqlSpaceLengthAt(std::string_view text, size_t i) {
  if (i >= text.size()) return 0;
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  utf8::Decoded d = utf8::decode(text, i);
  return d.rune >= 0 && isUnicodeSpace(d.rune) ? d.size : 0;
}

std::string_view trimSQLSpace(std::string_view text) {
  size_t begin = 0;
  while (size_t n = sqlSpaceLengthAt(text, begin)) begin += n;
  size_t end = text.size();
  // For all-blank text begin already equals end, so the result is empty.
  while (end > begin) {
    size_t n = spaceLengthBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string_view firstSQLWord(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && sqlSpaceLengthAt(text, end) == 0) ++end;
  return text.substr(0, end);
}

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string_view keywordPrefix(std::string_view word) {
  // A word that opens with some other byte, such as "(SELECT", yields an empty view.
  size_t end = 0;
  while (end < word.size() && isWordByte(word[end])) ++end;
  return word.substr(0, end);
}

}  // namespace quenra::db
