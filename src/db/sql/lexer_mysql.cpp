// MySQL's and MariaDB's lexical rules (with sql_mode free of ANSI_QUOTES and NO_BACKSLASH_ESCAPES,
// which the driver ensures on every connection), and the statement delimiter of their command-line
// client, which a DELIMITER line changes.

#include <string>

#include "db/sql/lexer_core.h"
#include "db/sql/text.h"

namespace quenra::db::lexing {
namespace {

bool isWordByte(int c) { return isASCIILetter(c) || isASCIIDigit(c) || c == '_' || c == '$'; }
bool isBlank(int c) { return c == ' ' || c == '\t'; }
// "--" starts a comment only before one of these (or at the end of the text).
bool endsDashes(int c) { return c < 0 || c <= ' ' || c == 0x7F; }

class MySQLLexer : LexerCore {
 public:
  explicit MySQLLexer(std::string_view script) : LexerCore(script) {}

  Result<std::vector<SQLToken>> run() {
    while (!atEnd() && !unterminated_ && !badDelimiter_) step();
    if (badDelimiter_) return fail(Error::kinded(ErrorKind::Validation, *badDelimiter_));
    if (codeCommentDepth_ > 0) unterminated_ = true;
    return finish();
  }

 private:
  void step() {
    const size_t begin = pos_;
    // The client looks for its delimiter before anything else, outside quotes and comments.
    if (delimiter_ != ";" && next(delimiter_)) {
      pos_ += delimiter_.size();
      endStatement(Kind::Delimiter, begin);
      return;
    }
    if (skipSpace()) return;
    const int c = peek();
    if (!inStatement_ && codeCommentDepth_ == 0 && startsDelimiterCommand()) {
      delimiterCommand(begin);
    } else if (next("--") && endsDashes(peek(2))) {
      lineComment();
    } else if (c == '#') {
      lineComment();
    } else if (next("/*!") || next("/*M!")) {
      codeCommentOpen(begin);
    } else if (codeCommentDepth_ > 0 && next("*/")) {
      pos_ += 2;
      --codeCommentDepth_;
      push(Kind::CodeCommentClose, begin);
    } else if (next("/*")) {
      unterminated_ = !blockComment(false);
    } else if (c == '\'' || c == '"') {
      unterminated_ = !quoted(static_cast<char>(c), true);
      code(Kind::String, begin);
    } else if (c == '`') {
      unterminated_ = !quoted('`', false);
      code(Kind::QuotedName, begin);
    } else if (c == '@') {
      variable(begin);
    } else if (c == '?') {
      ++pos_;
      code(Kind::Parameter, begin);
    } else if (c >= 0x80 || isWordByte(c)) {
      wordRun(isWordByte);
      std::string_view text = s_.substr(begin, pos_ - begin);
      code(text.find_first_not_of("0123456789") == std::string_view::npos ? Kind::Number : Kind::Word, begin);
    } else if (c == '(' || c == ')') {
      ++pos_;
      code(c == '(' ? Kind::Open : Kind::Close, begin);
    } else if (c == ';') {
      ++pos_;
      if (delimiter_ == ";") {
        endStatement(Kind::Delimiter, begin);
      } else {
        code(Kind::Semicolon, begin);
      }
    } else {
      pos_ += (next(":=") || next("::")) ? 2 : 1;
      code(Kind::Operator, begin);
    }
  }

  void code(Kind kind, size_t begin) {
    // The client finds its delimiter anywhere outside quotes: in "SELECT 1$$" too.
    if (delimiter_ != ";" && kind != Kind::String && kind != Kind::QuotedName) {
      size_t at = s_.substr(begin, pos_ - begin).find(delimiter_);
      if (at == 0) {
        pos_ = begin;  // the step after this one takes the delimiter
        return;
      }
      if (at != std::string_view::npos) pos_ = begin + at;
    }
    push(kind, begin);
    inStatement_ = true;
  }

  void endStatement(Kind kind, size_t begin) {
    push(kind, begin);
    inStatement_ = false;
  }

  // "/*!" or "/*M!", then the server version the code needs: five digits, or six in MariaDB's
  // numbering (100100 for 10.1.0).
  void codeCommentOpen(size_t begin) {
    pos_ += next("/*M!") ? 4 : 3;
    uint32_t version = 0;
    for (int digits = 0; digits < 6 && isASCIIDigit(peek()); ++digits) {
      version = version * 10 + static_cast<uint32_t>(peek() - '0');
      ++pos_;
    }
    ++codeCommentDepth_;
    push(Kind::CodeCommentOpen, begin, version);
  }

  // @name, @'name', @"name", @`name` (user variables) and @@name (system variables).
  void variable(size_t begin) {
    ++pos_;
    if (peek() == '@') {
      ++pos_;
      wordRun(isWordByte);
    } else if (peek() == '\'' || peek() == '"' || peek() == '`') {
      unterminated_ = !quoted(static_cast<char>(peek()), peek() != '`');
    } else {
      wordRun(isWordByte);
    }
    code(pos_ - begin > 1 ? Kind::Variable : Kind::Operator, begin);
  }

  // The word "delimiter" (any case) and a blank, as the first thing of a statement.
  bool startsDelimiterCommand() const {
    constexpr std::string_view kWord = "DELIMITER";
    if (s_.size() - pos_ <= kWord.size() || !isBlank(static_cast<unsigned char>(s_[pos_ + kWord.size()]))) {
      return false;
    }
    return upperASCII(s_.substr(pos_, kWord.size())) == kWord;
  }

  // The rest of the line is the command; its first word (quotes taken off) is the new delimiter.
  void delimiterCommand(size_t begin) {
    size_t newline = s_.find('\n', pos_);
    size_t lineEnd = newline == std::string_view::npos ? s_.size() : newline;
    std::string_view argument = trimSQLSpace(s_.substr(pos_ + 9, lineEnd - pos_ - 9));
    std::string delimiter;
    if (!argument.empty() && (argument[0] == '\'' || argument[0] == '"' || argument[0] == '`')) {
      size_t close = argument.find(argument[0], 1);
      delimiter = std::string(argument.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    } else {
      size_t blank = argument.find_first_of(" \t\r");
      delimiter = std::string(argument.substr(0, blank));
    }
    if (delimiter.empty()) {
      badDelimiter_ = std::string(kDelimiterArgumentMessage);
      return;
    }
    if (delimiter.find('\\') != std::string::npos) {
      badDelimiter_ = "DELIMITER cannot contain a backslash character";
      return;
    }
    delimiter_ = std::move(delimiter);
    pos_ = lineEnd;
    endStatement(Kind::DelimiterCommand, begin);
  }

  std::string delimiter_ = ";";
  bool inStatement_ = false;  // a code token since the last delimiter
  int codeCommentDepth_ = 0;
  std::optional<std::string> badDelimiter_;
};

}  // namespace

Result<std::vector<SQLToken>> lexMySQL(std::string_view script) { return MySQLLexer(script).run(); }

}  // namespace quenra::db::lexing
