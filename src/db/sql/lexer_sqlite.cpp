// SQLite's lexical rules, as its tokenizer applies them.

#include "db/sql/lexer_core.h"

namespace quenra::db::lexing {
namespace {

class SQLiteLexer : LexerCore {
 public:
  // Views the script without copying it, so the text must outlive the lexer.
  explicit SQLiteLexer(std::string_view script) : LexerCore(script) {}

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
      unterminated_ = !blockComment(false);
    } else if (c == '\'') {
      // A backslash is ordinary here, so 'C:\' is a complete string.
      unterminated_ = !quoted('\'', false);
      push(Kind::String, begin);
    } else if (c == '"' || c == '`') {
      unterminated_ = !quoted(static_cast<char>(c), false);
      push(Kind::QuotedName, begin);
    } else if (c == '[') {
      // [name]: no escapes, the first "]" ends it
      size_t close = s_.find(']', pos_);
      unterminated_ = close == std::string_view::npos;
      // An unclosed name runs to the end of the script, and the flag then stops the loop in run().
      pos_ = unterminated_ ? s_.size() : close + 1;
      push(Kind::QuotedName, begin);
    } else if (c == '?') {
      ++pos_;
      while (isASCIIDigit(peek())) ++pos_;
      push(Kind::Parameter, begin);
    } else if ((c == ':' || c == '@' || c == '$') && peek(1) >= 0 && (isIdentByte(peek(1)) || peek(1) >= 0x80)) {
      // A ":" before another ":" fails the test above, so "a::b" reaches symbol() and not this
      // branch.
      ++pos_;
      wordRun(isIdentByte);
      push(Kind::Parameter, begin);
    } else if (isIdentStart(c)) {
      wordRun(isIdentByte);
      push(Kind::Word, begin);
    } else if (isASCIIDigit(c) || (c == '.' && isASCIIDigit(peek(1)))) {
      // A sign is taken only right after "e" or "E": "1e-5" is one token, "1-5" three. The first
      // byte is a digit or ".", so s_[pos_ - 1] is first read after one step forward.
      while (!atEnd() && (isNumberByte(peek()) || ((peek() == '+' || peek() == '-') &&
                                                    (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
        ++pos_;
      }
      push(Kind::Number, begin);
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
};

}  // namespace

Result<std::vector<SQLToken>> lexSQLite(std::string_view script) { return SQLiteLexer(script).run(); }

}  // namespace quenra::db::lexing
