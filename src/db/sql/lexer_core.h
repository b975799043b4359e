#pragma once

// What the three dialect lexers share: the cursor over the script, white space, runs of word
// characters, quoted text and comments. Each dialect's lexer decides which of them applies where.

#include <string_view>
#include <vector>

#include "db/sql/lexer.h"

namespace quenra::db::lexing {

class LexerCore {
 protected:
  using Kind = SQLToken::Kind;

  explicit LexerCore(std::string_view script) : s_(script) {}

  bool atEnd() const { return pos_ >= s_.size(); }
  // The byte `ahead` places on, or -1 past the end.
  int peek(size_t ahead = 0) const {
    size_t i = pos_ + ahead;
    return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1;
  }
  bool next(std::string_view what) const { return s_.substr(pos_).starts_with(what); }

  // The token from `begin` to the cursor.
  void push(Kind kind, size_t begin, uint32_t version = 0);
  // Skips white space; true when there was some.
  bool skipSpace();
  // From the cursor to the end of the line (the newline stays).
  void lineComment();
  // A block comment starting at the cursor's "/*"; false when it is never closed.
  bool blockComment(bool nests);
  // Text between the quote character at the cursor and its closing one, where the quote doubled
  // stands for itself and, with backslashEscapes, a backslash takes the next character literally.
  // False when the text is never closed.
  bool quoted(char close, bool backslashEscapes);
  // A run of characters for which isWordByte holds (every byte of a non-ASCII character counts as
  // a word byte, except in Unicode white space).
  void wordRun(bool (*isWordByte)(int c));
  // One symbol; ":=" and "::" are one token.
  void symbol();

  Result<std::vector<SQLToken>> finish();

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<SQLToken> tokens_;
  bool unterminated_ = false;
};

inline bool isASCIILetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
inline bool isASCIIDigit(int c) { return c >= '0' && c <= '9'; }

// The bytes of identifiers and numbers in PostgreSQL and SQLite, whose rules agree there.
inline bool isIdentStart(int c) { return isASCIILetter(c) || c == '_' || c >= 0x80; }
inline bool isIdentByte(int c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '_' || c == '$'; }
inline bool isNumberByte(int c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '_' || c == '.'; }

Result<std::vector<SQLToken>> lexPostgres(std::string_view script);
Result<std::vector<SQLToken>> lexMySQL(std::string_view script);
Result<std::vector<SQLToken>> lexSQLite(std::string_view script);

}  // namespace quenra::db::lexing
