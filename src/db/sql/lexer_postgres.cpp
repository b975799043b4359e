// PostgreSQL's lexical rules, as its server scanner applies them (standard_conforming_strings on,
// which the driver sets on every connection).

#include "db/sql/lexer_core.h"

namespace quenra::db::lexing {
namespace {

class PostgresLexer : LexerCore {
 public:
  explicit PostgresLexer(std::string_view script) : LexerCore(script) {}

  Result<std::vector<SQLToken>> run() {
    while (!atEnd() && !unterminated_) step();
    return finish();
  }

 private:
  void step() {
    if (skipSpace()) return;
    const size_t begin = pos_;
    const int c = peek();
    if (next("--")) {
      lineComment();
    } else if (next("/*")) {
      unterminated_ = !blockComment(true);
    } else if ((c == 'E' || c == 'e') && peek(1) == '\'') {
      ++pos_;  // E'...': backslash escapes
      string(begin, '\'', true);
    } else if ((c == 'U' || c == 'u') && peek(1) == '&' && (peek(2) == '\'' || peek(2) == '"')) {
      pos_ += 2;  // U&'...' and U&"...": Unicode escapes, but quotes work as usual
      string(begin, static_cast<char>(peek()), false);
    } else if (c == '\'' || c == '"') {
      string(begin, static_cast<char>(c), false);
    } else if (c == '$') {
      dollar(begin);
    } else if (isIdentStart(c)) {
      wordRun(isIdentByte);
      push(Kind::Word, begin);
    } else if (isASCIIDigit(c) || (c == '.' && isASCIIDigit(peek(1)))) {
      number(begin);
    } else if (c == '(') {
      ++pos_;
      push(Kind::Open, begin);
    } else if (c == ')') {
      ++pos_;
      push(Kind::Close, begin);
    } else if (c == ';') {
      ++pos_;
      push(Kind::Delimiter, begin);
    } else {
      symbol();
    }
  }

  void string(size_t begin, char quote, bool backslashEscapes) {
    unterminated_ = !quoted(quote, backslashEscapes);
    push(quote == '"' ? Kind::QuotedName : Kind::String, begin);
  }

  void dollar(size_t begin) {
    if (auto tag = scanDollarTag(s_, pos_)) {
      size_t close = s_.find(*tag, pos_ + tag->size());
      unterminated_ = close == std::string_view::npos;
      pos_ = unterminated_ ? s_.size() : close + tag->size();
      push(Kind::String, begin);
    } else if (isASCIIDigit(peek(1))) {
      ++pos_;
      while (isASCIIDigit(peek())) ++pos_;
      push(Kind::Parameter, begin);
    } else {
      symbol();
    }
  }

  // Digits, a fraction and an exponent; the sign of an exponent belongs to the number.
  void number(size_t begin) {
    while (!atEnd()) {
      int c = peek();
      if ((c == 'e' || c == 'E') && (peek(1) == '+' || peek(1) == '-') && isASCIIDigit(peek(2))) {
        pos_ += 2;
      } else if (c == '.' && peek(1) == '.') {
        break;  // a range such as 1..10 in PL/pgSQL
      } else if (!isNumberByte(c)) {
        break;
      }
      ++pos_;
    }
    push(Kind::Number, begin);
  }
};

}  // namespace

Result<std::vector<SQLToken>> lexPostgres(std::string_view script) { return PostgresLexer(script).run(); }

}  // namespace quenra::db::lexing
