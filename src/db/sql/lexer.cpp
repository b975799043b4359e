/*
 * Turns SQL text into tokens that record a kind and byte offsets instead of copied text. lexSQL
 * hands the script to the scanner of its dialect, and the LexerCore methods are the steps such
 * scanners share. They all move one cursor, pos_, and most append to tokens_; finish then yields
 * either the tokens or a validation error if unterminated_ was set.
 */
#include "db/sql/lexer.h"

#include "core/utf8.h"
#include "db/sql/lexer_core.h"
#include "db/sql/text.h"

namespace quenra::db {
namespace lexing {

// The token ends at pos_, so the cursor must already stand past its last byte.
void LexerCore::push(Kind kind, size_t begin, uint32_t version) {
  SQLToken token;
  token.kind = kind;
  token.version = version;
  token.begin = static_cast<uint32_t>(begin);
  token.end = static_cast<uint32_t>(pos_);
  tokens_.push_back(token);
}

bool LexerCore::skipSpace() {
  size_t start = pos_;
  while (size_t n = sqlSpaceLengthAt(s_, pos_)) pos_ += n;
  return pos_ != start;
}

void LexerCore::lineComment() {
  size_t begin = pos_;
  size_t newline = s_.find('\n', pos_);
  pos_ = newline == std::string_view::npos ? s_.size() : newline;
  push(Kind::Comment, begin);
}

bool LexerCore::blockComment(bool nests) {
  size_t begin = pos_;
  int depth = 0;
  while (pos_ < s_.size()) {
    if (next("/*") && (nests || depth == 0)) {
      ++depth;
      pos_ += 2;
    } else if (next("*/")) {
      pos_ += 2;
      if (--depth == 0) {
        push(Kind::Comment, begin);
        return true;
      }
    } else {
      ++pos_;
    }
  }
  return false;
}

bool LexerCore::quoted(char close, bool backslashEscapes) {
  ++pos_;  // the opening quote
  while (pos_ < s_.size()) {
    char c = s_[pos_];
    if (backslashEscapes && c == '\\') {
      pos_ += 2;
    } else if (c == close) {
      ++pos_;
      if (peek() != static_cast<unsigned char>(close)) return true;
      ++pos_;  // doubled: the quote stands for itself
    } else {
      ++pos_;
    }
  }
  // A backslash as the last byte moves pos_ one past the end; this brings it back.
  pos_ = s_.size();
  return false;
}

void LexerCore::wordRun(bool (*isWordByte)(int c)) {
  while (pos_ < s_.size()) {
    int c = peek();
    if (c >= 0x80) {
      // Non-ASCII white space ends a word; other non-ASCII characters belong to it and are skipped
      // whole.
      if (sqlSpaceLengthAt(s_, pos_) != 0) return;
      pos_ += utf8::decode(s_, pos_).size;
    } else if (isWordByte(c)) {
      ++pos_;
    } else {
      return;
    }
  }
}

void LexerCore::symbol() {
  size_t begin = pos_;
  // Keeping ":=" whole lets the classifier find assignments by comparing a single token.
  pos_ += (next(":=") || next("::")) ? 2 : 1;
  push(Kind::Operator, begin);
}

Result<std::vector<SQLToken>> LexerCore::finish() {
  if (unterminated_) return fail(Error::kinded(ErrorKind::Validation, std::string(kUnterminatedSQLMessage)));
  return std::move(tokens_);
}

}  // namespace lexing

Result<std::vector<SQLToken>> lexSQL(std::string_view script, SQLDialect dialect) {
  switch (dialect) {
    case SQLDialect::MySQL: return lexing::lexMySQL(script);
    case SQLDialect::SQLite: return lexing::lexSQLite(script);
    case SQLDialect::Postgres: break;
  }
  return lexing::lexPostgres(script);
}

// Quoted names give an empty string, so a column named "select" is not mistaken for the keyword.
std::string tokenKeyword(std::string_view script, const SQLToken& token) {
  return token.kind == SQLToken::Kind::Word ? sqlKeyword(token.text(script)) : std::string();
}

// PostgreSQL: "$", then a tag of letters (any non-ASCII byte counts as one), digits and "_" that
// does not start with a digit, then "$"; "$$" is the empty tag.
std::optional<std::string_view> scanDollarTag(std::string_view text, size_t pos) {
  auto isTagStart = [](unsigned char c) { return lexing::isASCIILetter(c) || c == '_' || c >= 0x80; };
  if (pos >= text.size() || text[pos] != '$') return std::nullopt;
  size_t i = pos + 1;
  if (i < text.size() && text[i] == '$') return text.substr(pos, 2);
  // A digit here means no tag, as in the parameter $1.
  if (i >= text.size() || !isTagStart(static_cast<unsigned char>(text[i]))) return std::nullopt;
  while (i < text.size() &&
         (isTagStart(static_cast<unsigned char>(text[i])) || lexing::isASCIIDigit(static_cast<unsigned char>(text[i])))) {
    ++i;
  }
  if (i < text.size() && text[i] == '$') return text.substr(pos, i + 1 - pos);
  return std::nullopt;
}

}  // namespace quenra::db
