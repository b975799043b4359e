/*
 * Recognises white space and invisible format characters in UTF-8 text, and builds trimming and
 * keyword folding on those tests. The two length functions decode the character at a byte offset
 * and return its size in bytes, with 0 for no match or an offset past the end, so a caller can add
 * the result to its offset and stop on 0. No state is kept between calls.
 */
#include "db/sql/text.h"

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

// The characters of Unicode's general category Cf.
bool isFormatChar(int32_t rune) {
  // U+00AD is the lowest character in the list, so smaller code points leave at once.
  if (rune < 0xAD) return false;
  return rune == 0xAD || (rune >= 0x600 && rune <= 0x605) || rune == 0x61C || rune == 0x6DD || rune == 0x70F ||
         rune == 0x890 || rune == 0x891 || rune == 0x8E2 || rune == 0x180E || (rune >= 0x200B && rune <= 0x200F) ||
         (rune >= 0x202A && rune <= 0x202E) || (rune >= 0x2060 && rune <= 0x2064) ||
         (rune >= 0x2066 && rune <= 0x206F) || rune == 0xFEFF || (rune >= 0xFFF9 && rune <= 0xFFFB) ||
         rune == 0x110BD || rune == 0x110CD || (rune >= 0x13430 && rune <= 0x1343F) ||
         (rune >= 0x1BCA0 && rune <= 0x1BCA3) || (rune >= 0x1D173 && rune <= 0x1D17A) || rune == 0xE0001 ||
         (rune >= 0xE0020 && rune <= 0xE007F);
}

// Byte length of the white-space character that ends at text[end - 1], or 0.
size_t spaceLengthBefore(std::string_view text, size_t end) {
  size_t start = end;
  // step back over at most three continuation bytes to the lead byte of the last character
  while (start > 0 && end - start < 4) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
  }
  // The character is read forwards from its supposed lead byte and counts only if it ends exactly
  // at end. For "a" plus U+00A0 (C2 A0) and end 3, start becomes 1 and 1 + 2 matches; a stray
  // continuation byte after a blank does not.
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

size_t formatCharLengthAt(std::string_view text, size_t i) {
  if (i >= text.size() || static_cast<unsigned char>(text[i]) < 0x80) return 0;
  utf8::Decoded d = utf8::decode(text, i);
  return d.rune >= 0 && isFormatChar(d.rune) ? d.size : 0;
}

std::string_view trimSQLSpace(std::string_view text) {
  size_t begin = 0;
  while (size_t n = sqlSpaceLengthAt(text, begin)) begin += n;
  size_t end = text.size();
  // Text that is all white space already has begin at its end, so the loop is skipped and the
  // result is empty.
  while (end > begin) {
    size_t n = spaceLengthBefore(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

std::string sqlKeyword(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size();) {
    if (size_t n = formatCharLengthAt(word, i)) {
      i += n;
      continue;
    }
    char c = word[i++];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string upperASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace quenra::db
