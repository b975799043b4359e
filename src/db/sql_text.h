#pragma once

// Small text helpers shared by the SQL splitter and classifier.

#include <cstddef>
#include <string>
#include <string_view>

namespace quenra::db {

// Byte length of the white-space character at text[i] (ASCII blanks and the Unicode white-space
// characters such as U+00A0 or U+3000), or 0 when text[i] starts something else.
size_t sqlSpaceLengthAt(std::string_view text, size_t i);

// The text without white space at either end.
std::string_view trimSQLSpace(std::string_view text);

// The first word of text (up to the first white space), which must not start with white space.
std::string_view firstSQLWord(std::string_view text);

// ASCII letters upper-cased; other bytes unchanged. SQL keywords are ASCII, and folding other
// letters could turn a word the database rejects into a keyword (the dotless i of "begın").
std::string upperASCII(std::string_view text);

// The leading run of ASCII letters, digits and underscores of a word: what the database reads
// as the keyword when a comment, quote or parenthesis follows without a blank ("DELETE/**/FROM").
std::string_view keywordPrefix(std::string_view word);

}  // namespace quenra::db
