#include "db/sql_classify.h"

#include <algorithm>
#include <array>

#include "core/format.h"
#include "db/sql_parser.h"
#include "db/sql_split.h"
#include "db/sql_text.h"
#include "db/sql_tokens.h"

namespace quenra::db {

namespace {

template <size_t N>
bool isOneOf(std::string_view word, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

constexpr std::array<std::string_view, 9> kQueryKeywords = {"SELECT",  "WITH",   "SHOW",   "DESC", "DESCRIBE",
                                                            "EXPLAIN", "PRAGMA", "VALUES", "TABLE"};
constexpr std::array<std::string_view, 5> kMutationKeywords = {"INSERT", "UPDATE", "DELETE", "MERGE", "REPLACE"};
constexpr std::array<std::string_view, 7> kDDLKeywords = {"CREATE", "DROP",  "ALTER", "TRUNCATE",
                                                          "RENAME", "GRANT", "REVOKE"};
constexpr std::array<std::string_view, 6> kTransactionKeywords = {"BEGIN",     "COMMIT",  "ROLLBACK",
                                                                  "SAVEPOINT", "RELEASE", "END"};
// Risky whatever their kind: procedure calls, anonymous code blocks and bulk copies.
constexpr std::array<std::string_view, 3> kRiskyKeywords = {"CALL", "DO", "COPY"};
// Words that open the statement proper after a WITH clause or an EXPLAIN.
constexpr std::array<std::string_view, 9> kStatementVerbs = {"SELECT", "VALUES", "TABLE",   "INSERT", "UPDATE",
                                                             "DELETE", "MERGE",  "REPLACE", "CREATE"};

// The keyword a statement starts with as the database reads it: the leading keyword cut at the
// first character that cannot continue a keyword, so that "DELETE/**/FROM t" or "BEGIN;" style
// spellings without a blank are still recognised.
std::string statementVerb(std::string_view statement, bool mysql) {
  return upperASCII(keywordPrefix(firstSQLWord(skipLeadingSQLNoise(statement, mysql))));
}

std::string_view keywordKind(std::string_view verb) {
  if (isOneOf(verb, kQueryKeywords)) return kSQLKindQuery;
  if (isOneOf(verb, kMutationKeywords)) return kSQLKindMutation;
  if (isOneOf(verb, kDDLKeywords)) return kSQLKindDDL;
  return kSQLKindOther;
}

bool changesData(std::string_view kind) { return kind == kSQLKindMutation || kind == kSQLKindDDL; }

const SQLToken* tokenAt(const std::vector<SQLToken>& tokens, size_t i) {
  return i < tokens.size() ? &tokens[i] : nullptr;
}

bool isWord(const SQLToken* token, std::string_view word) {
  return token != nullptr && token->type == SQLToken::Type::Word && token->word == word;
}

// Whether tokens[i] opens a data-changing statement, as the body of a common table expression.
bool opensDataChange(const std::vector<SQLToken>& tokens, size_t i) {
  const SQLToken* next = tokenAt(tokens, i + 1);
  if (isWord(tokenAt(tokens, i), "INSERT") || isWord(tokenAt(tokens, i), "MERGE")) return isWord(next, "INTO");
  if (isWord(tokenAt(tokens, i), "DELETE")) return isWord(next, "FROM");
  if (isWord(tokenAt(tokens, i), "UPDATE")) {
    return next != nullptr && next->type != SQLToken::Type::Open && next->type != SQLToken::Type::Close;
  }
  return false;
}

// Kind of the statement whose WITH keyword is tokens[with]: the keyword kind of the statement
// that follows the common table expressions, or mutation when a parenthesised body changes rows
// (PostgreSQL's WITH d AS (DELETE ... RETURNING *) SELECT ...).
std::string_view withStatementKind(const std::vector<SQLToken>& tokens, size_t with) {
  const int depth = tokens[with].depth;
  bool bodyChangesRows = false;
  std::string_view verb;
  for (size_t i = with + 1; i < tokens.size() && tokens[i].depth >= depth; ++i) {
    const SQLToken& token = tokens[i];
    if (token.type == SQLToken::Type::Open && opensDataChange(tokens, i + 1)) bodyChangesRows = true;
    if (token.type == SQLToken::Type::Word && token.depth == depth && isOneOf(token.word, kStatementVerbs)) {
      verb = token.word;
      break;
    }
  }
  if (bodyChangesRows) return kSQLKindMutation;
  std::string_view kind = verb.empty() ? kSQLKindQuery : keywordKind(verb);
  return kind == kSQLKindDDL ? kSQLKindQuery : kind;  // CREATE cannot follow WITH
}

size_t firstWordToken(const std::vector<SQLToken>& tokens) {
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].type == SQLToken::Type::Word) return i;
  }
  return tokens.size();
}

// For statements the parser could not read: EXPLAIN ANALYZE (PostgreSQL, MySQL) and MariaDB's
// ANALYZE run the statement they explain, so a data-changing one makes them risky.
bool explainRunsChange(std::string_view statement, bool mysql, std::string_view verb) {
  if (verb != "EXPLAIN" && verb != "DESCRIBE" && verb != "DESC" && verb != "ANALYZE") return false;
  std::vector<SQLToken> tokens = tokenizeSQL(skipLeadingSQLNoise(statement, mysql), mysql);
  size_t first = firstWordToken(tokens);
  if (first == tokens.size()) return false;
  bool analyze = verb == "ANALYZE";
  for (size_t i = first + 1; i < tokens.size(); ++i) {
    const SQLToken& token = tokens[i];
    if (token.type != SQLToken::Type::Word) continue;
    if (token.word == "ANALYZE") {
      analyze = true;
    } else if (token.depth == tokens[first].depth && (token.word == "WITH" || isOneOf(token.word, kStatementVerbs))) {
      if (!analyze) return false;
      return changesData(token.word == "WITH" ? withStatementKind(tokens, i) : keywordKind(token.word));
    }
  }
  return false;
}

Error transactionControlError(std::string_view keyword) {
  return Error::kinded(
      ErrorKind::Validation,
      strprintf("transaction control statement (%.*s) is not supported: database_execute runs each statement "
                "independently and may use a different pooled connection per statement, so transaction state and "
                "session-scoped settings do not persist across statements; run the work as a single atomic "
                "statement or use the database's native client for interactive transactions",
                static_cast<int>(keyword.size()), keyword.data()));
}

ClassifiedStatement classifyStatement(std::string statement, bool mysql) {
  std::string verb = statementVerb(statement, mysql);
  std::optional<ParsedSQLStatement> parsed = parseSQLStatement(statement);
  std::string_view kind = parsed && !parsed->kind.empty() ? parsed->kind : classifySQLStatement(statement, mysql);
  bool risky = changesData(kind) || isOneOf(verb, kRiskyKeywords) ||
               (parsed ? parsed->changesData : explainRunsChange(statement, mysql, verb));
  return ClassifiedStatement{std::move(statement), std::string(kind), risky};
}

}  // namespace

std::string transactionControlKeyword(std::string_view statement, bool mysql) {
  std::string verb = statementVerb(statement, mysql);
  if (isOneOf(verb, kTransactionKeywords)) return verb;
  if (verb == "START") {
    std::vector<SQLToken> tokens = tokenizeSQL(skipLeadingSQLNoise(statement, mysql), mysql);
    size_t first = firstWordToken(tokens);
    if (isWord(tokenAt(tokens, first + 1), "TRANSACTION")) return "START TRANSACTION";
  }
  return {};
}

std::string_view classifySQLStatement(std::string_view statement, bool mysql) {
  std::string verb = statementVerb(statement, mysql);
  if (verb != "WITH") return keywordKind(verb);
  std::vector<SQLToken> tokens = tokenizeSQL(skipLeadingSQLNoise(statement, mysql), mysql);
  size_t with = firstWordToken(tokens);
  return with < tokens.size() ? withStatementKind(tokens, with) : kSQLKindQuery;
}

Result<std::vector<ClassifiedStatement>> splitAndClassifySQL(std::string_view sql, bool mysql) {
  Result<std::vector<std::string>> statements = splitSQLStatements(sql, mysql);
  if (!statements) return fail(statements.error());
  for (const std::string& statement : *statements) {
    std::string keyword = transactionControlKeyword(statement, mysql);
    if (!keyword.empty()) return fail(transactionControlError(keyword));
  }
  std::vector<ClassifiedStatement> classified;
  classified.reserve(statements->size());
  for (std::string& statement : *statements) classified.push_back(classifyStatement(std::move(statement), mysql));
  return classified;
}

}  // namespace quenra::db
