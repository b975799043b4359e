#pragma once

// Character classes and small text helpers of the SQL lexers.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quenra::db {

// Byte length of the white-space character at text[i] (ASCII blanks and the Unicode white-space
// characters such as U+00A0 or U+3000), or 0 when text[i] starts something else.
size_t sqlSpaceLengthAt(std::string_view text, size_t i);

// Byte length of the Unicode format character (U+FEFF, U+200B, U+2060, ...) at text[i], or 0.
// Such characters are invisible: a word that holds them must not hide the keyword it spells.
size_t formatCharLengthAt(std::string_view text, size_t i);

// The text without white space at either end.
std::string_view trimSQLSpace(std::string_view text);

// A word as a keyword: format characters dropped and ASCII letters upper-cased. Other letters stay
// as they are: folding them could turn a word the database rejects into a keyword ("begın").
std::string sqlKeyword(std::string_view word);

// ASCII letters upper-cased; other bytes unchanged.
std::string upperASCII(std::string_view text);

// Whether word is one of words (a keyword list).
template <size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

}  // namespace quenra::db
