#include "db/sql/classify.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/format.h"
#include "db/sql/lexer.h"
#include "db/sql/pg_parser.h"
#include "db/sql/split.h"
#include "db/sql/text.h"

namespace quenra::db {

namespace {

using Kind = SQLToken::Kind;

constexpr std::array<std::string_view, 9> kQueryKeywords = {"SELECT",  "WITH",   "SHOW",   "DESC", "DESCRIBE",
                                                            "EXPLAIN", "PRAGMA", "VALUES", "TABLE"};
constexpr std::array<std::string_view, 5> kMutationKeywords = {"INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE"};
constexpr std::array<std::string_view, 7> kDDLKeywords = {"CREATE", "DROP",  "ALTER", "TRUNCATE",
                                                          "RENAME", "GRANT", "REVOKE"};
constexpr std::array<std::string_view, 7> kTransactionKeywords = {"BEGIN", "COMMIT", "ROLLBACK", "SAVEPOINT",
                                                                  "RELEASE", "END", "ABORT"};
// Words that open the statement proper after a WITH clause or an EXPLAIN.
constexpr std::array<std::string_view, 9> kStatementVerbs = {"SELECT", "VALUES", "TABLE",   "INSERT", "UPDATE",
                                                             "DELETE", "MERGE",  "REPLACE", "CREATE"};

// Risky whatever their kind: procedure calls, code blocks, bulk copies and loads, dynamic SQL.
constexpr std::array<std::string_view, 5> kRiskyEverywhere = {"CALL", "DO", "COPY", "EXECUTE", "LOAD"};
constexpr std::array<std::string_view, 7> kRiskyPostgres = {"REFRESH", "CLUSTER",  "REINDEX", "COMMENT",
                                                            "SECURITY", "REASSIGN", "IMPORT"};
// Server state, replication, plugins, files and sessions of others.
constexpr std::array<std::string_view, 17> kRiskyMySQL = {"PREPARE", "BINLOG", "INSTALL", "UNINSTALL", "KILL",
                                                          "SHUTDOWN", "RESET",  "PURGE",   "CHANGE",    "START",
                                                          "STOP",     "FLUSH",  "REPAIR",  "IMPORT",    "CLONE",
                                                          "RESTART",  "BACKUP"};
constexpr std::array<std::string_view, 2> kRiskySQLite = {"ATTACH", "DETACH"};
// PRAGMAs that take an argument only to say what to read.
constexpr std::array<std::string_view, 10> kReadingPragmas = {
    "TABLE_INFO",  "TABLE_XINFO",       "INDEX_LIST",        "INDEX_INFO",  "INDEX_XINFO",
    "TABLE_LIST", "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK"};
constexpr std::array<std::string_view, 3> kWritingPragmas = {"OPTIMIZE", "WAL_CHECKPOINT", "INCREMENTAL_VACUUM"};

// Statements that leave nothing in the session unless they call a function, assign a variable or
// touch a temporary object.
constexpr std::array<std::string_view, 30> kSessionNeutral = {
    "SELECT", "VALUES",  "TABLE",   "WITH",    "INSERT",   "UPDATE",   "DELETE",   "MERGE",   "REPLACE", "CREATE",
    "DROP",   "ALTER",   "TRUNCATE", "RENAME", "GRANT",    "REVOKE",   "COMMENT",  "SHOW",    "DESCRIBE", "DESC",
    "EXPLAIN", "ANALYZE", "VACUUM", "OPTIMIZE", "CHECK",   "CHECKSUM", "REPAIR",   "REINDEX", "CLUSTER", "REFRESH"};

// Words a "(" follows without making a function call: syntax, and type names with a size.
constexpr std::array<std::string_view, 96> kNotCalls = {
    "SELECT",   "FROM",      "JOIN",      "IN",        "EXISTS",     "VALUES",    "AS",        "ON",
    "WHERE",    "AND",       "OR",        "NOT",       "XOR",        "ANY",       "ALL",       "SOME",
    "UNION",    "INTERSECT", "EXCEPT",    "MINUS",     "OVER",       "FILTER",    "GROUP",     "BY",
    "USING",    "WITH",      "LATERAL",   "HAVING",    "WHEN",       "THEN",      "ELSE",      "CASE",
    "IS",       "LIKE",      "ILIKE",     "BETWEEN",   "DISTINCT",   "ROW",       "ARRAY",     "RECURSIVE",
    "LIMIT",    "OFFSET",    "ORDER",     "INTO",      "TABLE",      "ONLY",      "NATURAL",   "LEFT",
    "RIGHT",    "FULL",      "INNER",     "OUTER",     "CROSS",      "STRAIGHT_JOIN", "WINDOW", "PARTITION",
    "FETCH",    "ROWS",      "RANGE",     "GROUPS",    "ESCAPE",     "TO",        "OF",        "MATERIALIZED",
    "SET",      "RETURNING", "WITHIN",    "CONFLICT",  "KEY",        "PRIMARY",   "UNIQUE",    "CHECK",
    "REFERENCES", "FOREIGN", "INDEX",     "CONSTRAINT", "DEFAULT",   "INCLUDE",   "CHAR",      "VARCHAR",
    "CHARACTER", "VARYING",  "DECIMAL",   "NUMERIC",   "DEC",        "INT",       "INTEGER",   "BIGINT",
    "SMALLINT", "TINYINT",   "FLOAT",     "DOUBLE",    "BIT",        "BINARY",    "VARBINARY", "TIMESTAMP"};
// A name right after one of these names an object, not a function ("INSERT INTO t (a)").
constexpr std::array<std::string_view, 5> kObjectIntroducers = {"INTO", "TABLE", "REFERENCES", "VIEW", "EXISTS"};

// The code of one statement as the classifier reads it: comments and format-character words left
// out, each token with its keyword and the number of parentheses open before it.
class Code {
 public:
  Code(std::string_view text, const std::vector<SQLToken>& tokens, size_t from, size_t to, bool skipVersioned)
      : text_(text) {
    std::vector<uint32_t> versions;  // of the code comments open at each point
    int depth = 0;
    for (size_t i = from; i < to; ++i) {
      const SQLToken& token = tokens[i];
      if (token.kind == Kind::CodeCommentOpen) versions.push_back(token.version);
      if (token.kind == Kind::CodeCommentClose && !versions.empty()) versions.pop_back();
      if (!isCodeToken(text, token)) continue;
      if (skipVersioned && std::any_of(versions.begin(), versions.end(), [](uint32_t v) { return v > 0; })) continue;
      if (token.kind == Kind::Close && depth > 0) --depth;
      tokens_.push_back(token);
      words_.push_back(tokenKeyword(text, token));
      depths_.push_back(depth);
      if (token.kind == Kind::Open) ++depth;
    }
  }

  size_t size() const { return tokens_.size(); }
  Kind kind(size_t i) const { return i < size() ? tokens_[i].kind : Kind::Comment; }
  const std::string& word(size_t i) const {
    static const std::string none;
    return i < size() ? words_[i] : none;
  }
  std::string_view text(size_t i) const { return i < size() ? tokens_[i].text(text_) : std::string_view(); }
  int depth(size_t i) const { return i < size() ? depths_[i] : -1; }
  bool isWord(size_t i, std::string_view w) const { return i < size() && words_[i] == w; }
  bool isOperator(size_t i, std::string_view op) const { return kind(i) == Kind::Operator && text(i) == op; }
  bool isName(size_t i) const { return kind(i) == Kind::Word || kind(i) == Kind::QuotedName; }

  // The first token from `start` on that is not an opening parenthesis.
  size_t verbAt(size_t start) const {
    while (kind(start) == Kind::Open) ++start;
    return start;
  }
  const std::string& verb(size_t start) const { return word(verbAt(start)); }

  bool anyWord(size_t start, std::string_view w) const {
    return std::find(words_.begin() + static_cast<std::ptrdiff_t>(std::min(start, size())), words_.end(), w) !=
           words_.end();
  }
  bool anyOperator(size_t start, std::string_view op) const {
    for (size_t i = start; i < size(); ++i) {
      if (isOperator(i, op)) return true;
    }
    return false;
  }

 private:
  std::string_view text_;
  std::vector<SQLToken> tokens_;
  std::vector<std::string> words_;
  std::vector<int> depths_;
};

std::string_view keywordKind(std::string_view verb) {
  if (isOneOf(verb, kQueryKeywords)) return kSQLKindQuery;
  if (isOneOf(verb, kMutationKeywords)) return kSQLKindMutation;
  if (isOneOf(verb, kDDLKeywords)) return kSQLKindDDL;
  return kSQLKindOther;
}

bool changesData(std::string_view kind) { return kind == kSQLKindMutation || kind == kSQLKindDDL; }

// MariaDB's SET STATEMENT var = value [, ...] FOR statement: where the statement begins.
std::optional<size_t> statementAfterSetStatement(const Code& code, size_t set) {
  if (!code.isWord(set + 1, "STATEMENT")) return std::nullopt;
  for (size_t i = set + 2; i < code.size(); ++i) {
    if (code.isWord(i, "FOR") && code.depth(i) == code.depth(set)) return i + 1;
  }
  return std::nullopt;
}

// Whether code[i] opens a data-changing statement, as the body of a common table expression.
bool opensDataChange(const Code& code, size_t i) {
  if (code.isWord(i, "INSERT") || code.isWord(i, "MERGE")) return code.isWord(i + 1, "INTO");
  if (code.isWord(i, "DELETE")) return code.isWord(i + 1, "FROM");
  if (code.isWord(i, "UPDATE")) {
    return i + 1 < code.size() && code.kind(i + 1) != Kind::Open && code.kind(i + 1) != Kind::Close;
  }
  return false;
}

// Kind of the statement whose WITH keyword is code[with]: the keyword kind of the statement that
// follows the common table expressions, or mutation when a parenthesised body changes rows
// (PostgreSQL's WITH d AS (DELETE ... RETURNING *) SELECT ...).
std::string_view withStatementKind(const Code& code, size_t with) {
  const int depth = code.depth(with);
  bool bodyChangesRows = false;
  std::string_view verb;
  for (size_t i = with + 1; i < code.size() && code.depth(i) >= depth; ++i) {
    if (code.kind(i) == Kind::Open && opensDataChange(code, i + 1)) bodyChangesRows = true;
    if (code.kind(i) == Kind::Word && code.depth(i) == depth && isOneOf(code.word(i), kStatementVerbs)) {
      verb = code.word(i);
      break;
    }
  }
  if (bodyChangesRows) return kSQLKindMutation;
  std::string_view kind = verb.empty() ? kSQLKindQuery : keywordKind(verb);
  return kind == kSQLKindDDL ? kSQLKindQuery : kind;  // CREATE cannot follow WITH
}

std::string_view statementKind(const Code& code, size_t start) {
  const size_t v = code.verbAt(start);
  const std::string& verb = code.word(v);
  if (verb == "WITH") return withStatementKind(code, v);
  if (verb == "SET") {
    if (auto inner = statementAfterSetStatement(code, v)) return statementKind(code, *inner);
  }
  return keywordKind(verb);
}

// For statements the parser could not read: EXPLAIN ANALYZE (PostgreSQL, MySQL) and MariaDB's
// ANALYZE run the statement they explain, so a data-changing one makes them risky.
bool explainRunsChange(const Code& code, size_t start) {
  const size_t v = code.verbAt(start);
  const std::string& verb = code.word(v);
  if (verb != "EXPLAIN" && verb != "DESCRIBE" && verb != "DESC" && verb != "ANALYZE") return false;
  bool analyze = verb == "ANALYZE";
  for (size_t i = v + 1; i < code.size(); ++i) {
    if (code.kind(i) != Kind::Word) continue;
    const std::string& word = code.word(i);
    if (word == "ANALYZE") {
      analyze = true;
    } else if (code.depth(i) == code.depth(v) && (word == "WITH" || isOneOf(word, kStatementVerbs))) {
      if (!analyze) return false;
      return changesData(word == "WITH" ? withStatementKind(code, i) : keywordKind(word));
    }
  }
  return false;
}

// SET autocommit = 0, SET @@session.autocommit := 0, SET a = 1, autocommit = 0 ...
bool setsAutocommit(const Code& code, size_t set) {
  for (size_t i = set + 1; i < code.size(); ++i) {
    if (code.depth(i) != code.depth(set)) continue;
    std::string name;
    if (code.kind(i) == Kind::Word) {
      name = code.word(i);
    } else if (code.kind(i) == Kind::Variable || code.kind(i) == Kind::QuotedName) {
      std::string_view text = code.text(i);
      while (!text.empty() && std::string_view("@`\"'").find(text.front()) != std::string_view::npos) text.remove_prefix(1);
      while (!text.empty() && std::string_view("`\"'").find(text.back()) != std::string_view::npos) text.remove_suffix(1);
      name = sqlKeyword(text);
    }
    if (name == "AUTOCOMMIT" && (code.isOperator(i + 1, "=") || code.isOperator(i + 1, ":=") || code.isWord(i + 1, "TO"))) {
      return true;
    }
  }
  return false;
}

std::string transactionKeywordOf(const Code& code, size_t start, SQLDialect dialect) {
  const size_t v = code.verbAt(start);
  const std::string& verb = code.word(v);
  if (verb == "BEGIN") {
    // MariaDB's BEGIN NOT ATOMIC ... END is a block of code, not a transaction
    const bool block = dialect == SQLDialect::MySQL && code.isWord(v + 1, "NOT") && code.isWord(v + 2, "ATOMIC");
    return block ? std::string() : verb;
  }
  if (isOneOf(verb, kTransactionKeywords) || verb == "XA") return verb;
  if ((verb == "START" || verb == "PREPARE") && code.isWord(v + 1, "TRANSACTION")) return verb + " TRANSACTION";
  if (verb == "SET") {
    if (setsAutocommit(code, v)) return "SET AUTOCOMMIT";
    if (auto inner = statementAfterSetStatement(code, v)) return transactionKeywordOf(code, *inner, dialect);
  }
  return {};
}

// PRAGMA [schema.]name = value, PRAGMA name(value) and the pragmas that act when read.
bool pragmaChanges(const Code& code, size_t pragma) {
  size_t name = pragma + 1;
  if (code.isOperator(name + 1, ".")) name += 2;
  if (code.isOperator(name + 1, "=")) return true;
  if (code.kind(name + 1) == Kind::Open) return !isOneOf(code.word(name), kReadingPragmas);
  return isOneOf(code.word(name), kWritingPragmas);
}

// SET GLOBAL, SET PERSIST, SET @@global.x, SET PASSWORD, SET DEFAULT ROLE: beyond this session.
bool setChangesServer(const Code& code, size_t set) {
  if (code.isWord(set + 1, "PASSWORD") || (code.isWord(set + 1, "DEFAULT") && code.isWord(set + 2, "ROLE"))) {
    return true;
  }
  for (size_t i = set + 1; i < code.size(); ++i) {
    if (code.depth(i) != code.depth(set)) continue;
    const std::string& word = code.word(i);
    if (word == "GLOBAL" || word == "PERSIST" || word == "PERSIST_ONLY") return true;
    if (code.kind(i) == Kind::Variable) {
      std::string variable = upperASCII(code.text(i));
      if (variable == "@@GLOBAL" || variable == "@@PERSIST" || variable == "@@PERSIST_ONLY") return true;
    }
  }
  return false;
}

bool riskyByWords(const Code& code, size_t start, SQLDialect dialect) {
  if (changesData(statementKind(code, start))) return true;
  const size_t v = code.verbAt(start);
  const std::string& verb = code.word(v);
  if (isOneOf(verb, kRiskyEverywhere)) return true;
  switch (dialect) {
    case SQLDialect::Postgres: return isOneOf(verb, kRiskyPostgres);
    case SQLDialect::MySQL:
      for (size_t i = start; i + 1 < code.size(); ++i) {
        if (code.isWord(i, "INTO") && (code.isWord(i + 1, "OUTFILE") || code.isWord(i + 1, "DUMPFILE"))) return true;
      }
      if (isOneOf(verb, kRiskyMySQL) || verb == "BEGIN") return true;  // BEGIN NOT ATOMIC: a block of code
      if (verb == "SET") {
        if (auto inner = statementAfterSetStatement(code, v)) return riskyByWords(code, *inner, dialect);
        return setChangesServer(code, v);
      }
      return false;
    case SQLDialect::SQLite:
      return isOneOf(verb, kRiskySQLite) || (verb == "VACUUM" && code.anyWord(v, "INTO")) ||
             (verb == "PRAGMA" && pragmaChanges(code, v));
  }
  return false;
}

// A name followed by "(" that is not SQL syntax, a sized type or the object of INSERT INTO and
// the like.
bool callsFunction(const Code& code, size_t start) {
  for (size_t i = start; i + 1 < code.size(); ++i) {
    if (!code.isName(i) || code.kind(i + 1) != Kind::Open) continue;
    if (code.kind(i) == Kind::Word && isOneOf(code.word(i), kNotCalls)) continue;
    size_t first = i;  // the start of a qualified name such as schema.table
    while (first >= 2 && code.isOperator(first - 1, ".") && code.isName(first - 2)) first -= 2;
    if (first > 0 && isOneOf(code.word(first - 1), kObjectIntroducers)) continue;
    return true;
  }
  return false;
}

bool mentionsTemporary(const Code& code, size_t start) {
  for (size_t i = start; i < code.size(); ++i) {
    const std::string& word = code.word(i);
    if (word == "TEMP" || word == "TEMPORARY" || word.starts_with("PG_TEMP")) return true;
  }
  return false;
}

// MySQL's @variable := value and SELECT ... INTO @variable.
bool assignsVariable(const Code& code, size_t start) {
  for (size_t i = start; i < code.size(); ++i) {
    if (code.isOperator(i, ":=") || (code.isWord(i, "INTO") && code.kind(i + 1) == Kind::Variable)) return true;
  }
  return false;
}

bool changesSessionOf(const Code& code, size_t start, SQLDialect dialect) {
  const size_t v = code.verbAt(start);
  if (v >= code.size()) return false;  // nothing the server runs
  const std::string& verb = code.word(v);
  if (dialect == SQLDialect::SQLite) {
    return isOneOf(verb, kRiskySQLite) || (verb == "PRAGMA" && pragmaChanges(code, v)) ||
           mentionsTemporary(code, start);
  }
  if (!isOneOf(verb, kSessionNeutral)) return true;
  return callsFunction(code, start) || mentionsTemporary(code, start) || assignsVariable(code, start);
}

bool isPlainRead(const Code& code) {
  const std::string& verb = code.verb(0);
  const bool reads = verb == "SELECT" || verb == "VALUES" || verb == "TABLE" || verb == "WITH";
  return reads && !callsFunction(code, 0) && !code.anyWord(0, "INTO") && !code.anyOperator(0, ":=");
}

// COPY ... FROM STDIN and COPY ... TO STDOUT wait for the client to send or take the data.
bool copiesWithClient(const Code& code) {
  if (code.verb(0) != "COPY") return false;
  for (size_t i = 0; i < code.size(); ++i) {
    if (code.depth(i) == 0 && (code.isWord(i, "STDIN") || code.isWord(i, "STDOUT"))) return true;
  }
  return false;
}

Error validation(std::string message) { return Error::kinded(ErrorKind::Validation, std::move(message)); }

Error transactionControlError(std::string_view keyword) {
  return validation(
      strprintf("transaction control statement (%.*s) is not supported: database_execute runs each statement "
                "independently and may use a different pooled connection per statement, so transaction state and "
                "session-scoped settings do not persist across statements; run the work as a single atomic "
                "statement or use the database's native client for interactive transactions",
                static_cast<int>(keyword.size()), keyword.data()));
}

// Each statement the text holds, in every reading the server may give it: MySQL runs code in a
// versioned comment (/*!50003 ... */) only on servers of that version or later, so such a text
// is read both with and without that code.
std::vector<Code> readingsOf(const SQLStatement& statement) {
  const bool versioned = std::any_of(statement.tokens.begin(), statement.tokens.end(), [](const SQLToken& t) {
    return t.kind == Kind::CodeCommentOpen && t.version > 0;
  });
  std::vector<Code> readings;
  for (bool skipVersioned : {false, true}) {
    if (skipVersioned && !versioned) break;
    size_t from = 0;
    for (size_t b : statement.partBreaks) {
      readings.emplace_back(statement.text, statement.tokens, from, b, skipVersioned);
      from = b + 1;
    }
    readings.emplace_back(statement.text, statement.tokens, from, statement.tokens.size(), skipVersioned);
  }
  return readings;
}

std::string statementTransactionKeyword(const SQLStatement& statement, SQLDialect dialect) {
  for (const Code& code : readingsOf(statement)) {
    std::string keyword = transactionKeywordOf(code, 0, dialect);
    if (!keyword.empty()) return keyword;
  }
  return {};
}

Result<ClassifiedStatement> classifyStatement(SQLStatement statement, SQLDialect dialect) {
  const std::vector<Code> readings = readingsOf(statement);
  const Code& main = readings.front();
  if (dialect == SQLDialect::Postgres &&
      std::any_of(readings.begin(), readings.end(), [](const Code& c) { return copiesWithClient(c); })) {
    return fail(validation(std::string(kCopyToClientMessage)));
  }
  const bool codeComments = std::any_of(statement.tokens.begin(), statement.tokens.end(),
                                        [](const SQLToken& t) { return t.kind == Kind::CodeCommentOpen; });
  // The PostgreSQL grammar reads MySQL's commented code as comments: its reading would be wrong.
  std::optional<ParsedSQLStatement> parsed;
  if (dialect == SQLDialect::Postgres || !codeComments) parsed = parseSQLStatement(statement.text);

  ClassifiedStatement out;
  out.kind = std::string(parsed && !parsed->kind.empty() ? parsed->kind : statementKind(main, 0));
  out.risky = changesData(out.kind) || (parsed && parsed->changesData);
  out.changesSession = false;
  for (const Code& code : readings) {
    out.risky = out.risky || riskyByWords(code, 0, dialect) || (!parsed && explainRunsChange(code, 0));
    out.changesSession = out.changesSession || changesSessionOf(code, 0, dialect);
  }
  out.cancellable = readings.size() == 1 && !codeComments && out.kind == kSQLKindQuery && isPlainRead(main);
  out.sql = std::move(statement.text);
  return out;
}

std::optional<SQLStatement> onlyStatement(std::string_view statement, SQLDialect dialect) {
  auto split = splitSQLScript(statement, dialect);
  if (!split || split->empty()) return std::nullopt;
  return std::move(split->front());
}

}  // namespace

std::string transactionControlKeyword(std::string_view statement, SQLDialect dialect) {
  auto parsed = onlyStatement(statement, dialect);
  return parsed ? statementTransactionKeyword(*parsed, dialect) : std::string();
}

std::string_view classifySQLStatement(std::string_view statement, SQLDialect dialect) {
  auto parsed = onlyStatement(statement, dialect);
  if (!parsed) return kSQLKindOther;
  return statementKind(Code(parsed->text, parsed->tokens, 0, parsed->tokens.size(), false), 0);
}

std::vector<std::string> leadingSQLFields(std::string_view statement, SQLDialect dialect) {
  std::vector<std::string> words;
  auto tokens = lexSQL(statement, dialect);
  if (!tokens) return words;
  auto first = std::find_if(tokens->begin(), tokens->end(), [&](const SQLToken& t) {
    return isCodeToken(statement, t) && t.kind != Kind::Open;
  });
  if (first == tokens->end()) return words;
  std::string_view rest = statement.substr(first->begin);
  while (!rest.empty()) {
    size_t end = 0;
    while (end < rest.size() && sqlSpaceLengthAt(rest, end) == 0) ++end;
    words.emplace_back(rest.substr(0, end));
    rest = trimSQLSpace(rest.substr(end));
  }
  return words;
}

std::string leadingSQLKeyword(std::string_view statement, SQLDialect dialect) {
  std::vector<std::string> words = leadingSQLFields(statement, dialect);
  return words.empty() ? std::string() : sqlKeyword(words.front());
}

Result<std::vector<ClassifiedStatement>> splitAndClassifySQL(std::string_view sql, SQLDialect dialect) {
  auto statements = splitSQLScript(sql, dialect);
  if (!statements) return fail(statements.error());
  for (const SQLStatement& statement : *statements) {
    std::string keyword = statementTransactionKeyword(statement, dialect);
    if (!keyword.empty()) return fail(transactionControlError(keyword));
  }
  std::vector<ClassifiedStatement> classified;
  classified.reserve(statements->size());
  for (SQLStatement& statement : *statements) {
    auto one = classifyStatement(std::move(statement), dialect);
    if (!one) return fail(one.error());
    classified.push_back(std::move(*one));
  }
  return classified;
}

}  // namespace quenra::db
