#pragma once

// Labelling the statements of a script: what each one does, whether it needs the user's
// confirmation on connections that ask for it, whether it may be cut short, and whether it can
// leave state behind in the session that runs it.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sql/dialect.h"

namespace quenra::db {

inline constexpr std::string_view kSQLKindQuery = "query";        // returns rows
inline constexpr std::string_view kSQLKindMutation = "mutation";  // changes rows
inline constexpr std::string_view kSQLKindDDL = "ddl";            // changes the schema or privileges
inline constexpr std::string_view kSQLKindOther = "other";

inline constexpr std::string_view kCopyToClientMessage =
    "COPY to or from the client is not supported; use COPY with a server file or INSERT … SELECT";

struct ClassifiedStatement {
  std::string sql;   // trimmed, without its delimiter, comments inside kept
  std::string kind;  // one of the kinds above
  // Changes data, schema or server state (or may: procedure calls, code blocks, dynamic SQL), so
  // it needs confirmation. A SELECT of a function that writes is not risky: that cannot be known
  // without running it.
  bool risky = false;
  // A plain read (SELECT, VALUES or TABLE without function calls): once enough rows have come it
  // may be cancelled, because stopping it early undoes nothing.
  bool cancellable = false;
  // May leave state in the session (settings, variables, temporary objects, prepared statements,
  // locks, attached databases): its connection is reset before it serves another statement.
  bool changesSession = true;
};

// "BEGIN", "START TRANSACTION", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE", "END", "ABORT",
// "PREPARE TRANSACTION", "XA" or "SET AUTOCOMMIT" when the statement controls a transaction;
// empty otherwise.
std::string transactionControlKeyword(std::string_view statement, SQLDialect dialect);

// The kind that the statement's leading keyword gives. A statement opening with WITH is a query
// unless the statement after its common table expressions, or one of them, changes rows.
std::string_view classifySQLStatement(std::string_view statement, SQLDialect dialect);

// The words of the statement from its first code on (leading comments and parentheses left out),
// split at white space, and the first of them as a keyword (empty when there is none).
std::vector<std::string> leadingSQLFields(std::string_view statement, SQLDialect dialect);
std::string leadingSQLKeyword(std::string_view statement, SQLDialect dialect);

// Splits the script and classifies every statement, using the PostgreSQL parser's reading where
// it has one. Fails, before anything could run, on the splitter's errors, on any transaction
// control statement (each statement may run on a different pooled connection) and on COPY to or
// from the client.
Result<std::vector<ClassifiedStatement>> splitAndClassifySQL(std::string_view sql, SQLDialect dialect);

}  // namespace quenra::db
