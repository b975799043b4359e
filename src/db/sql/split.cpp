/*
 * Cuts a script into statements. The text is lexed once, then one pass over the tokens ends a
 * statement at a delimiter, unless that is a ";" which the dialect's body tracker counts as part
 * of the statement. The pass asks the tracker about a token before feeding it that token, so a ";"
 * is judged by what came before it. The tracker sees code tokens only and starts afresh after each
 * cut. Pieces without code are dropped; the others carry their trimmed text and tokens with
 * offsets relative to it.
 */
#include "db/sql/split.h"

#include <algorithm>
#include <array>

#include "db/sql/text.h"

namespace quenra::db {
namespace {

using Kind = SQLToken::Kind;

// psql's reading: CREATE [OR REPLACE] FUNCTION|PROCEDURE, where BEGIN ... END (and CASE ... END
// inside it) at parenthesis depth 0 nest, and no ";" inside parentheses ends the statement.
class PostgresBody {
 public:
  void feed(const SQLToken& token, const std::string& keyword) {
    if (token.kind == Kind::Open) ++parens_;
    // The count stops at 0, so a stray ")" cannot cancel out a later "(".
    if (token.kind == Kind::Close && parens_ > 0) --parens_;
    if (token.kind != Kind::Word) return;
    // Four words suffice for the longest header: CREATE OR REPLACE FUNCTION is stored as C, O, R,
    // F. A word outside the header is stored as NUL, so CREATE TABLE gives C, NUL and its later
    // words cannot make it a routine.
    if (words_ < initials_.size()) {
      constexpr std::array<std::string_view, 5> kHeader = {"CREATE", "OR", "REPLACE", "FUNCTION", "PROCEDURE"};
      initials_[words_] = isOneOf(keyword, kHeader) ? keyword[0] : '\0';
    }
    ++words_;
    const bool routine = initials_[0] == 'C' &&
                         (initials_[1] == 'F' || initials_[1] == 'P' ||
                          (initials_[1] == 'O' && initials_[2] == 'R' && (initials_[3] == 'F' || initials_[3] == 'P')));
    if (!routine || parens_ > 0) return;
    // CASE counts only inside a BEGIN, since its END would otherwise close the block. In "BEGIN
    // ATOMIC SELECT CASE WHEN a THEN 1 END; END;" begins_ goes 1, 2, 1, 0: the first ";" is held
    // and the last one is not.
    if (keyword == "BEGIN") {
      ++begins_;
    } else if (keyword == "CASE" && begins_ > 0) {
      ++begins_;
    } else if (keyword == "END" && begins_ > 0) {
      --begins_;
    }
  }
  bool holdsSemicolon() const { return parens_ > 0 || begins_ > 0; }

 private:
  int parens_ = 0;
  int begins_ = 0;
  size_t words_ = 0;
  std::array<char, 4> initials_{};
};

// The MariaDB client's reading with the delimiter ";", made to keep stored programs whole: after
// the header of CREATE PROCEDURE, FUNCTION, TRIGGER or EVENT (or at BEGIN NOT ATOMIC) the blocks
// BEGIN, IF, CASE, LOOP, WHILE, REPEAT and FOR nest until their END.
class MySQLBody {
 public:
  // Works in stages: header_ recognises the kind of statement from its first words, header() waits
  // for the end of a program's header, preamble() passes over what precedes the body, and body()
  // tracks the blocks. Plain is final until the tracker is reset, so an ordinary statement holds
  // no ";".
  void feed(const SQLToken& token, std::string_view text, const std::string& keyword) {
    if (token.kind == Kind::Open) ++parens_;
    if (token.kind == Kind::Close && parens_ > 0) {
      --parens_;
      // For "(a DECIMAL(10,2))" parens_ goes 1, 2, 1, 0, and only the last ")" ends the list. The
      // test of type_ keeps the parentheses in DEFINER = CURRENT_USER() from counting, because no
      // type is set at that point.
      if (type_ == Type::Routine && !headerDone_ && parens_ == 0) {
        startBody();  // the end of the parameter list
        return;
      }
    }
    switch (header_) {
      case Header::Start: return start(keyword);
      case Header::BlockBegin:
        // A BEGIN without NOT ATOMIC starts a transaction, so "BEGIN;" must end at its own ";".
        header_ = keyword == "NOT" ? Header::BlockNot : Header::Plain;
        return;
      case Header::BlockNot:
        header_ = keyword == "ATOMIC" ? Header::Program : Header::Plain;
        if (header_ == Header::Program) {
          type_ = Type::Block;
          // This BEGIN never passes through body(), so its block is opened here; there is no
          // preamble to pass over either.
          blocks_.push_back(false);
          headerDone_ = true;
          statementStart_ = true;
        }
        return;
      case Header::Create: return objectType(keyword);
      case Header::Plain: return;
      case Header::Program: break;
    }
    if (!headerDone_) return header(keyword);
    // The token that preamble() refuses falls through to body() as the first of the program's
    // body, with statementStart_ still set.
    if (inPreamble_ && preamble(token, keyword)) return;
    body(token, text, keyword);
  }
  // Without an open block a stored program ends like any statement: "CREATE PROCEDURE p() SELECT
  // 1;" stops at its first ";".
  bool holdsSemicolon() const { return !blocks_.empty(); }

 private:
  enum class Header { Start, BlockBegin, BlockNot, Create, Plain, Program };
  enum class Type { None, Routine, Trigger, Event, Block };

  void start(const std::string& keyword) {
    if (keyword == "CREATE") {
      header_ = Header::Create;
    } else if (keyword == "BEGIN") {
      header_ = Header::BlockBegin;
    } else {
      header_ = Header::Plain;
    }
  }

  // CREATE [OR REPLACE] [DEFINER = user] [AGGREGATE] PROCEDURE|FUNCTION|TRIGGER|EVENT
  void objectType(const std::string& keyword) {
    if (keyword == "PROCEDURE" || keyword == "FUNCTION") {
      program(Type::Routine);
    } else if (keyword == "TRIGGER") {
      program(Type::Trigger);
    } else if (keyword == "EVENT") {
      program(Type::Event);
    } else if (keyword == "DEFINER") {
      definer_ = true;
    } else if (keyword == "OR" || keyword == "REPLACE" || keyword == "AGGREGATE") {
      // still before the object type
    } else if (!definer_ || isObjectWord(keyword) || ++definerTokens_ > 12) {
      // Before DEFINER, any other word gives up at once. After it, up to 12 tokens pass as the
      // user (=, `root` and @`localhost` are three); an object word such as VIEW or a 13th token
      // gives up.
      header_ = Header::Plain;  // not a stored program: the user after DEFINER is a few tokens at most
    }
  }

  static bool isObjectWord(std::string_view keyword) {
    constexpr std::array<std::string_view, 16> kObjects = {
        "VIEW",   "SQL",    "ALGORITHM",  "TABLE",    "INDEX",   "USER",      "ROLE",   "DATABASE",
        "SCHEMA", "SERVER", "TABLESPACE", "SEQUENCE", "PACKAGE", "TEMPORARY", "UNIQUE", "FULLTEXT"};
    return isOneOf(keyword, kObjects);
  }

  void program(Type type) {
    header_ = Header::Program;
    type_ = type;
  }

  // The header runs to the parameter list's ")" (routines), FOR EACH ROW (triggers) or DO
  // (events).
  void header(const std::string& keyword) {
    // ROW counts only right after EACH, so a trigger or table named row does not end the header.
    if ((type_ == Type::Trigger && keyword == "ROW" && previous_ == "EACH") || (type_ == Type::Event && keyword == "DO")) {
      startBody();
    }
    previous_ = keyword;
  }

  void startBody() {
    headerDone_ = true;
    inPreamble_ = true;
    // The body may be a lone IF or loop without a BEGIN, and body() recognises those only at the
    // start of a statement.
    statementStart_ = true;
  }

  // What may stand between the header and the body: a routine's RETURNS type and characteristics,
  // a trigger's FOLLOWS or PRECEDES. True when the token was one of them.
  bool preamble(const SQLToken& token, const std::string& keyword) {
    // Reads nameFollows_ as the previous token left it, so this must run before the assignment
    // below. In "FOLLOWS t1 BEGIN", t1 passes as a name, then BEGIN is refused and opens the body.
    // Operators pass only inside parentheses, as the comma of DECIMAL(10,2) does.
    const bool part = (token.kind == Kind::Word && (isCharacteristic(keyword) || nameFollows_)) ||
                      token.kind == Kind::String || token.kind == Kind::Number || token.kind == Kind::Open ||
                      token.kind == Kind::Close || (token.kind == Kind::Operator && parens_ > 0);
    nameFollows_ = keyword == "CHARSET" || keyword == "COLLATE" || keyword == "FOLLOWS" || keyword == "PRECEDES" ||
                   (keyword == "SET" && previous_ == "CHARACTER");
    previous_ = keyword;
    if (!part) inPreamble_ = false;
    return part;
  }

  // blocks_ is a stack with one entry for each open construct. For "BEGIN IF a THEN SET x = 1; END
  // IF; END" its depth goes 1 at BEGIN, 2 at IF, 1 at the first END and 0 at the last, so both
  // semicolons are held and the next one ends the statement.
  void body(const SQLToken& token, std::string_view text, const std::string& keyword) {
    const bool atStart = statementStart_;
    // The flag is good for one token; the branches below set it again where a new statement may
    // follow.
    statementStart_ = false;
    if (token.kind == Kind::Delimiter || token.kind == Kind::Semicolon) {
      statementStart_ = !blocks_.empty();
      afterEnd_ = false;
      return;
    }
    if (labelPending_ && text == ":") {
      statementStart_ = true;  // "label:" before a block or a loop
      labelPending_ = false;
      return;
    }
    labelPending_ = false;
    if (token.kind != Kind::Word) return;
    if (afterEnd_) {
      // END has already closed its block. Without the return below, the CASE of END CASE would
      // open another one that no END closes.
      afterEnd_ = false;
      if (keyword == "IF" || keyword == "CASE" || isLoopWord(keyword)) return;  // END IF, END CASE, END LOOP ...
    }
    if (keyword == "BEGIN") {
      blocks_.push_back(false);
      statementStart_ = true;
    } else if (keyword == "CASE") {
      // Both forms close at END; the flag matters only to THEN and ELSE below.
      blocks_.push_back(!atStart);  // a CASE expression ends with END as well
    } else if (keyword == "END") {
      if (!blocks_.empty()) blocks_.pop_back();
      afterEnd_ = true;
    } else if (atStart && (keyword == "IF" || isLoopWord(keyword))) {
      // Elsewhere these words open nothing: IF(a, b, c) and REPEAT(s, 3) are functions, and DROP
      // TABLE IF EXISTS has no END. After LOOP and REPEAT a statement follows directly, while IF,
      // WHILE and FOR first need their THEN or DO.
      blocks_.push_back(false);
      statementStart_ = keyword == "LOOP" || keyword == "REPEAT";
    } else if (keyword == "THEN" || keyword == "ELSE" || keyword == "DO") {
      // In "CASE WHEN a THEN IF(b, 1, 2) END" the IF is a function; taken as the start of a
      // statement it would open a block that never closes.
      statementStart_ = !blocks_.empty() && !blocks_.back();  // not inside a CASE expression
    } else {
      // A first word that opens nothing may be a label; a ":" as the very next token confirms it.
      labelPending_ = atStart;
    }
  }

  static bool isLoopWord(std::string_view keyword) {
    return keyword == "LOOP" || keyword == "WHILE" || keyword == "REPEAT" || keyword == "FOR";
  }

  // Characteristics, and the words of the type a function returns.
  static bool isCharacteristic(std::string_view keyword) {
    constexpr std::array<std::string_view, 60> kWords = {
        "RETURNS",  "COMMENT",    "LANGUAGE",  "SQL",      "DETERMINISTIC", "NOT",        "CONTAINS", "NO",
        "READS",    "MODIFIES",   "DATA",      "SECURITY", "DEFINER",       "INVOKER",    "FOLLOWS",  "PRECEDES",
        "UNSIGNED", "SIGNED",     "ZEROFILL",  "CHARSET",  "CHARACTER",     "SET",        "COLLATE",  "BINARY",
        "INT",      "INTEGER",    "BIGINT",    "SMALLINT", "TINYINT",       "MEDIUMINT",  "DECIMAL",  "NUMERIC",
        "DEC",      "FLOAT",      "DOUBLE",    "REAL",     "PRECISION",     "BIT",        "BOOL",     "BOOLEAN",
        "CHAR",     "VARCHAR",    "NATIONAL",  "VARYING",  "TEXT",          "TINYTEXT",   "MEDIUMTEXT", "LONGTEXT",
        "BLOB",     "TINYBLOB",   "MEDIUMBLOB", "LONGBLOB", "VARBINARY",    "DATE",       "TIME",     "DATETIME",
        "TIMESTAMP", "YEAR",      "JSON",      "ENUM"};
    return isOneOf(keyword, kWords);
  }

  Header header_ = Header::Start;
  Type type_ = Type::None;
  bool definer_ = false;
  int definerTokens_ = 0;
  int parens_ = 0;
  bool headerDone_ = false;
  bool inPreamble_ = false;
  bool nameFollows_ = false;
  // True when the next token given to body() would be the first of a statement.
  bool statementStart_ = false;
  bool afterEnd_ = false;
  bool labelPending_ = false;
  std::string previous_;
  std::vector<bool> blocks_;  // true for a CASE expression
};

// sqlite3_complete's reading: CREATE [TEMP] TRIGGER ends only at a ";" right after "; END".
class SQLiteBody {
 public:
  void feed(const SQLToken& token, const std::string& keyword) {
    if (token.kind == Kind::Word && words_ < 3) header(keyword);
    if (!trigger_) return;
    // "; END;" moves through Semicolon and End, and the last ";" is let go. The END of a CASE
    // expression follows some other token, so it leads back to Body and the next ";" stays held.
    if (token.kind == Kind::Delimiter) {
      state_ = State::Semicolon;
    } else if (state_ == State::Semicolon && keyword == "END") {
      state_ = State::End;
    } else {
      state_ = State::Body;
    }
  }
  bool holdsSemicolon() const { return trigger_ && state_ != State::End; }

 private:
  enum class State { Body, Semicolon, End };

  // words_ is the position in the header, and setting it to 3 stops the search. TEMP is accepted
  // only as the second word, which leaves the third for TRIGGER.
  void header(const std::string& keyword) {
    ++words_;
    if (words_ == 1) {
      create_ = keyword == "CREATE";
      if (!create_) words_ = 3;
    } else if (keyword == "TRIGGER") {
      trigger_ = true;
      words_ = 3;
    } else if (words_ != 2 || (keyword != "TEMP" && keyword != "TEMPORARY")) {
      words_ = 3;
    }
  }

  int words_ = 0;
  bool create_ = false;
  bool trigger_ = false;
  State state_ = State::Body;
};

// Holds a body reader for each dialect but feeds and asks only the one that dialect_ selects.
class BodyTracker {
 public:
  explicit BodyTracker(SQLDialect dialect) : dialect_(dialect) {}
  // Replacing the whole object clears every counter and flag, including fields added later.
  void reset() { *this = BodyTracker(dialect_); }
  void feed(const SQLToken& token, std::string_view text, const std::string& keyword) {
    switch (dialect_) {
      case SQLDialect::Postgres: return postgres_.feed(token, keyword);
      case SQLDialect::MySQL: return mysql_.feed(token, text, keyword);
      case SQLDialect::SQLite: return sqlite_.feed(token, keyword);
    }
  }
  bool holdsSemicolon() const {
    switch (dialect_) {
      case SQLDialect::Postgres: return postgres_.holdsSemicolon();
      case SQLDialect::MySQL: return mysql_.holdsSemicolon();
      case SQLDialect::SQLite: return sqlite_.holdsSemicolon();
    }
    return false;
  }

 private:
  SQLDialect dialect_;
  PostgresBody postgres_;
  MySQLBody mysql_;
  SQLiteBody sqlite_;
};

// Keeps a view of the script and a reference to the tokens, so both must outlive it. run() moves
// the result out and is meant for a single call.
class Splitter {
 public:
  Splitter(std::string_view sql, SQLDialect dialect, const std::vector<SQLToken>& tokens)
      : sql_(sql), tokens_(tokens), tracker_(dialect) {}

  Result<std::vector<SQLStatement>> run() {
    for (size_t i = 0; i < tokens_.size(); ++i) {
      const SQLToken& token = tokens_[i];
      // Only a ";" can be held: a delimiter chosen by DELIMITER cuts even inside an open block. A
      // DELIMITER line also cuts, and its own text joins neither neighbour.
      const bool endsStatement =
          token.kind == Kind::DelimiterCommand ||
          (token.kind == Kind::Delimiter && !(token.text(sql_) == ";" && tracker_.holdsSemicolon()));
      if (endsStatement) {
        finish(token.begin, i);
        start_ = token.end;
        first_ = i + 1;
        continue;
      }
      // Under another delimiter a ";" outside stored programs separates parts within one
      // statement. Its index counts from the start of the script until finish() rebases it.
      if (token.kind == Kind::Semicolon && !tracker_.holdsSemicolon()) breaks_.push_back(i);
      if (isCodeToken(sql_, token)) tracker_.feed(token, token.text(sql_), tokenKeyword(sql_, token));
    }
    // The last statement needs no delimiter after it.
    finish(sql_.size(), tokens_.size());
    if (statements_.empty()) {
      return fail(Error::kinded(ErrorKind::Validation, std::string(kNoExecutableSQLMessage)));
    }
    return std::move(statements_);
  }

 private:
  void finish(size_t endByte, size_t endToken) {
    std::vector<size_t> breaks = std::move(breaks_);
    // Breaks and tracker are cleared before the early return below, so a dropped piece leaves
    // nothing behind for the next statement.
    breaks_.clear();
    tracker_.reset();
    bool hasCode = false;
    // Comments alone make no statement, so the tail of "SELECT 1; -- done" is dropped.
    for (size_t i = first_; i < endToken && !hasCode; ++i) hasCode = isCodeToken(sql_, tokens_[i]);
    if (!hasCode) return;
    std::string_view raw = sql_.substr(start_, endByte - start_);
    std::string_view text = trimSQLSpace(raw);
    // Script offset of the trimmed text, which must be a view into raw for the subtraction to
    // hold. In "SELECT 1; SELECT 2" the second piece starts at 9 and loses one blank, so shift is
    // 10 and its first token moves from 10..16 to 0..6.
    const auto shift = static_cast<uint32_t>(start_ + static_cast<size_t>(text.data() - raw.data()));
    SQLStatement statement;
    statement.text = std::string(text);
    statement.tokens.assign(tokens_.begin() + static_cast<std::ptrdiff_t>(first_),
                            tokens_.begin() + static_cast<std::ptrdiff_t>(endToken));
    for (SQLToken& token : statement.tokens) {
      // Offsets are unsigned: a token that began before the trimmed text would wrap around, so
      // trimming must not remove anything a token covers.
      token.begin -= shift;
      token.end -= shift;
    }
    // After a "DELIMITER //" line, "SELECT 1; SELECT 2//" has first_ 1 and its ";" at token 3,
    // which gives a break at 2.
    for (size_t b : breaks) statement.partBreaks.push_back(b - first_);
    statements_.push_back(std::move(statement));
  }

  std::string_view sql_;
  const std::vector<SQLToken>& tokens_;
  BodyTracker tracker_;
  size_t start_ = 0;  // where the current statement's text begins
  size_t first_ = 0;  // its first token
  std::vector<size_t> breaks_;
  std::vector<SQLStatement> statements_;
};

}  // namespace

// A word made only of format characters, such as a lone U+FEFF, has an empty keyword and does not
// count as code.
bool isCodeToken(std::string_view text, const SQLToken& token) {
  if (!token.isCode()) return false;
  return token.kind != Kind::Word || !tokenKeyword(text, token).empty();
}

Result<std::vector<SQLStatement>> splitSQLScript(std::string_view sql, SQLDialect dialect) {
  auto tokens = lexSQL(sql, dialect);
  if (!tokens) return fail(tokens.error());
  // The tokens live in this frame until run() returns, as the splitter's reference requires.
  return Splitter(sql, dialect, *tokens).run();
}

Result<std::vector<std::string>> splitSQLStatements(std::string_view sql, SQLDialect dialect) {
  auto statements = splitSQLScript(sql, dialect);
  if (!statements) return fail(statements.error());
  std::vector<std::string> texts;
  texts.reserve(statements->size());
  for (SQLStatement& s : *statements) texts.push_back(std::move(s.text));
  return texts;
}

}  // namespace quenra::db
