/*
 * Turns one SQL statement into words, parentheses and opaque tokens in a single pass from left to
 * right. Tokenizer keeps the position, the parenthesis depth and the token list; step() looks at
 * the current position, consumes at least one byte and pushes at most one token, and run() repeats
 * it until the text is used up. run() moves the list out, so a Tokenizer serves one call. Tokens
 * own their words and do not refer back to the statement.
 */
#include "db/sql_tokens.h"

#include "db/sql_split.h"
#include "db/sql_text.h"

namespace quenra::db {

namespace {

bool isWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

class Tokenizer {
 public:
  Tokenizer(std::string_view sql, bool mysql) : sql_(sql), mysql_(mysql) {}

  std::vector<SQLToken> run() {
    while (pos_ < sql_.size()) step();
    return std::move(tokens_);
  }

 private:
  bool next(std::string_view what) const { return sql_.substr(pos_).starts_with(what); }

  void step() {
    char c = sql_[pos_];
    // Blanks are tested before word bytes because isWordByte accepts each byte from 0x80 up, so
    // U+00A0 at this position would otherwise start a word.
    if (size_t n = sqlSpaceLengthAt(sql_, pos_)) {
      pos_ += n;
    } else if (next("--") || (mysql_ && c == '#')) {
      size_t newline = sql_.find('\n', pos_);
      pos_ = newline == std::string_view::npos ? sql_.size() : newline + 1;
    } else if (next("/*")) {
      skipBlockComment();
    } else if (c == '\'' || c == '"' || c == '`') {
      skipQuoted(c);
      push(SQLToken::Type::Other);
    } else if (auto tag = c == '$' ? scanDollarTag(sql_, pos_) : std::nullopt) {
      // The search starts behind the opening tag so that the tag does not match itself. Without a
      // closing tag the rest of the statement belongs to this token.
      size_t close = sql_.find(*tag, pos_ + tag->size());
      pos_ = close == std::string_view::npos ? sql_.size() : close + tag->size();
      push(SQLToken::Type::Other);
    } else if (isWordByte(c)) {
      size_t start = pos_;
      // A word ends at a '$' that opens a dollar tag. The first byte always passes, since such a
      // '$' was taken by the branch above, so the loop advances.
      while (pos_ < sql_.size() && isWordByte(sql_[pos_]) && !(sql_[pos_] == '$' && scanDollarTag(sql_, pos_))) {
        ++pos_;
      }
      push(SQLToken::Type::Word, upperASCII(sql_.substr(start, pos_ - start)));
    } else if (c == '(') {
      ++pos_;
      push(SQLToken::Type::Open);
      // Raised after the push, and lowered before the push for ')', so both parentheses of a pair
      // carry the outer depth: "f(a)" gives F 0, Open 0, A 1, Close 0.
      ++depth_;
    } else if (c == ')') {
      ++pos_;
      // An unmatched ')' leaves the depth at 0 instead of making it negative.
      if (depth_ > 0) --depth_;
      push(SQLToken::Type::Close);
    } else {
      ++pos_;
      push(SQLToken::Type::Other);
    }
  }

  void skipBlockComment() {
    int depth = 0;
    while (pos_ < sql_.size()) {
      if (next("/*")) {
        ++depth;
        pos_ += 2;
      } else if (next("*/")) {
        pos_ += 2;
        if (--depth == 0) return;
      } else {
        ++pos_;
      }
    }
  }

  void skipQuoted(char quote) {
    ++pos_;
    while (pos_ < sql_.size()) {
      char c = sql_[pos_];
      if (quote == '\'' && mysql_ && c == '\\') {
        pos_ += 2;
      } else if (c == quote) {
        ++pos_;
        if (pos_ < sql_.size() && sql_[pos_] == quote && quote != '`') {
          ++pos_;  // doubled quote
        } else {
          return;
        }
      } else {
        ++pos_;
      }
    }
    // Skipping an escaped byte can step one past the end when the backslash is the last byte.
    pos_ = std::min(pos_, sql_.size());
  }

  void push(SQLToken::Type type, std::string word = {}) {
    tokens_.push_back(SQLToken{type, std::move(word), depth_});
  }

  std::string_view sql_;
  bool mysql_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::vector<SQLToken> tokens_;
};

}  // namespace

std::vector<SQLToken> tokenizeSQL(std::string_view statement, bool mysql) {
  return Tokenizer(statement, mysql).run();
}

}  // namespace quenra::db
