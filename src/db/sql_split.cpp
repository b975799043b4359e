/*
 * Cuts a script at each ";" that stands outside quotes, comments and dollar-quoted bodies, and
 * finds the first words of a statement. The splitter walks the bytes once, its member flags
 * recording which construct it is inside, and copies out the stretch between two cuts. It drops a
 * stretch in which the leading-word functions find no keyword, so both halves share one idea of
 * what counts as noise.
 */
#include "db/sql_split.h"

#include "db/sql_text.h"

namespace quenra::db {

namespace {

bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// pos may equal text.size() but not exceed it, since substr throws beyond that.
bool startsAt(std::string_view text, size_t pos, std::string_view what) {
  return text.substr(pos).starts_with(what);
}

// Where the nested block comment opening at text[0] ends (just past its "*/"), or npos.
size_t blockCommentEnd(std::string_view text) {
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    if (startsAt(text, i, "/*")) {
      ++depth;
      i += 2;
    } else if (startsAt(text, i, "*/")) {
      i += 2;
      if (--depth == 0) return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

// The scanner's state between characters. Only ASCII characters change it, and UTF-8 never uses
// ASCII byte values inside a multi-byte character, so stepping through bytes sees exactly what
// stepping through characters would.
class StatementSplitter {
 public:
  StatementSplitter(std::string_view sql, bool mysql) : sql_(sql), mysql_(mysql) {}

  Result<std::vector<std::string>> run() {
    while (pos_ < sql_.size()) step();
    // An open line comment is no error, because the end of the script ends it too.
    if (inSingle_ || inDouble_ || inBacktick_ || blockDepth_ > 0 || !dollarTag_.empty()) {
      return fail(Error::kinded(ErrorKind::Validation, std::string(kUnterminatedSQLMessage)));
    }
    // The last statement needs no ";" after it.
    endStatement(sql_.size());
    if (statements_.empty()) {
      return fail(Error::kinded(ErrorKind::Validation, std::string(kNoExecutableSQLMessage)));
    }
    // Moves the results out, so run() is good for one call per splitter.
    return std::move(statements_);
  }

 private:
  bool quoted() const { return inSingle_ || inDouble_ || inBacktick_; }
  bool next(std::string_view what) const { return startsAt(sql_, pos_, what); }

  void step() {
    char c = sql_[pos_];
    // Inside a dollar-quoted body only the same tag matters; quotes, comment markers and ";" pass
    // as plain text, which is why this test precedes the others.
    if (!dollarTag_.empty()) {
      if (c == '$' && next(dollarTag_)) {
        pos_ += dollarTag_.size();
        dollarTag_ = {};
      } else {
        ++pos_;
      }
      return;
    }
    if (inLineComment_) {
      inLineComment_ = c != '\n';
      ++pos_;
      return;
    }
    if (blockDepth_ > 0) {
      if (next("/*")) {
        ++blockDepth_;
        pos_ += 2;
      } else if (next("*/")) {
        --blockDepth_;
        pos_ += 2;
      } else {
        ++pos_;
      }
      return;
    }
    // Must come before the quote tests, or the escaped quote in 'it\'s' would close the string.
    // The clamp keeps pos_ within the script when the backslash is its last byte.
    if (inSingle_ && mysql_ && c == '\\') {
      pos_ = std::min(pos_ + 2, sql_.size());
      return;
    }
    if ((inSingle_ && next("''")) || (inDouble_ && next("\"\""))) {
      pos_ += 2;  // a doubled quote stands for itself; the string goes on
      return;
    }
    // Returns false for ordinary characters, quote marks and ";", which are handled below.
    if (!quoted() && stepOutsideQuotes(c)) return;
    if (c == '\'' && !inDouble_ && !inBacktick_) {
      inSingle_ = !inSingle_;
    } else if (c == '"' && !inSingle_ && !inBacktick_) {
      // A doubled backtick has no case of its own: it closes and reopens the name with nothing in
      // between, leaving the state unchanged.
      inDouble_ = !inDouble_;
    } else if (c == '`' && !inSingle_ && !inDouble_) {
      inBacktick_ = !inBacktick_;
    } else if (c == ';' && !quoted()) {
      // Has to run before start_ moves, as it reads start_ to find where the statement began.
      endStatement(pos_);
      start_ = pos_ + 1;
    }
    ++pos_;
  }

  // Comments and dollar quotes, which only open outside quotes. True when c was consumed.
  bool stepOutsideQuotes(char c) {
    if (next("--")) {
      inLineComment_ = true;
      pos_ += 2;
      return true;
    }
    if (mysql_ && c == '#') {
      inLineComment_ = true;
      ++pos_;
      return true;
    }
    if (next("/*")) {
      blockDepth_ = 1;
      pos_ += 2;
      return true;
    }
    if (c == '$') {
      // The opening tag is skipped whole, otherwise the next step would take it for the closing
      // one. A "$" that opens nothing, as in "$1", is passed over alone.
      if (auto tag = scanDollarTag(sql_, pos_)) {
        dollarTag_ = *tag;
        pos_ += tag->size();
      } else {
        ++pos_;
      }
      return true;
    }
    return false;
  }

  // Every character but the terminating ";" belongs to the statement, so its text is the
  // stretch of the script since the previous ";".
  void endStatement(size_t end) {
    std::string_view text = trimSQLSpace(sql_.substr(start_, end - start_));
    // Drops empty stretches such as the one between the semicolons of ";;", and those with only
    // comments.
    if (!leadingSQLKeyword(text, mysql_).empty()) statements_.emplace_back(text);
  }

  std::string_view sql_;
  bool mysql_;
  size_t pos_ = 0;
  size_t start_ = 0;  // where the current statement began
  bool inSingle_ = false;
  bool inDouble_ = false;
  bool inBacktick_ = false;
  bool inLineComment_ = false;
  int blockDepth_ = 0;
  // A view into the script, as is sql_, so the script must outlive the scan.
  std::string_view dollarTag_;  // empty outside a dollar-quoted body
  std::vector<std::string> statements_;
};

}  // namespace

Result<std::vector<std::string>> splitSQLStatements(std::string_view sql, bool mysql) {
  return StatementSplitter(sql, mysql).run();
}

std::optional<std::string_view> scanDollarTag(std::string_view text, size_t pos) {
  if (pos >= text.size() || text[pos] != '$') return std::nullopt;
  size_t i = pos + 1;
  if (i < text.size() && text[i] == '$') return text.substr(pos, 2);
  // A tag cannot begin with a digit, so "$1$" opens nothing. For "$body$" at pos 0, i stops at 5
  // and six characters are returned.
  if (i >= text.size() || !(isASCIILetter(text[i]) || text[i] == '_')) return std::nullopt;
  while (i < text.size() && (isASCIILetter(text[i]) || isASCIIDigit(text[i]) || text[i] == '_')) ++i;
  if (i < text.size() && text[i] == '$') return text.substr(pos, i + 1 - pos);
  return std::nullopt;
}

std::string_view skipLeadingSQLNoise(std::string_view statement, bool mysql) {
  std::string_view rest = trimSQLSpace(statement);
  for (;;) {
    if (rest.starts_with("--") || (mysql && rest.starts_with("#"))) {
      size_t newline = rest.find('\n');
      if (newline == std::string_view::npos) return {};
      rest = trimSQLSpace(rest.substr(newline + 1));
    } else if (rest.starts_with("/*")) {
      size_t end = blockCommentEnd(rest);
      if (end == std::string_view::npos) return {};
      rest = trimSQLSpace(rest.substr(end));
    } else if (rest.starts_with("(")) {
      // When only parentheses remain the search gives npos, which min turns into the size so that
      // substr yields an empty view.
      rest = trimSQLSpace(rest.substr(std::min(rest.find_first_not_of('('), rest.size())));
    } else {
      return rest;
    }
  }
}

std::vector<std::string> leadingSQLFields(std::string_view statement, bool mysql) {
  std::vector<std::string> words;
  std::string_view rest = skipLeadingSQLNoise(statement, mysql);
  // Noise is skipped only ahead of the first word, not between later ones. The loop ends because
  // each word shortens rest, so firstSQLWord must not return an empty word here.
  while (!rest.empty()) {
    std::string_view word = firstSQLWord(rest);
    words.emplace_back(word);
    rest = trimSQLSpace(rest.substr(word.size()));
  }
  return words;
}

std::string leadingSQLKeyword(std::string_view statement, bool mysql) {
  return upperASCII(firstSQLWord(skipLeadingSQLNoise(statement, mysql)));
}

}  // namespace quenra::db
