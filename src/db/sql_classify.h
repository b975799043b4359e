#pragma once

// Labelling the statements of a script: what each one does, and whether it needs the user's
// confirmation on connections that ask for it.

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenra::db {

inline constexpr std::string_view kSQLKindQuery = "query";        // returns rows
inline constexpr std::string_view kSQLKindMutation = "mutation";  // changes rows
inline constexpr std::string_view kSQLKindDDL = "ddl";            // changes the schema or privileges
inline constexpr std::string_view kSQLKindOther = "other";

struct ClassifiedStatement {
  std::string sql;   // trimmed, without its ";", comments inside kept
  std::string kind;  // one of the kinds above
  bool risky = false;
};

// "BEGIN", "START TRANSACTION", "COMMIT", "ROLLBACK", "SAVEPOINT", "RELEASE" or "END" when the
// statement controls a transaction; empty otherwise.
std::string transactionControlKeyword(std::string_view statement, bool mysql);

// The kind that the statement's leading keyword gives. A statement opening with WITH is a query
// unless the statement after its common table expressions, or one of them, changes rows.
std::string_view classifySQLStatement(std::string_view statement, bool mysql);

// Splits the script and classifies every statement, using the PostgreSQL parser's reading where
// it has one. Fails, before anything could run, on the splitter's errors and on any transaction
// control statement: each statement may run on a different pooled connection.
Result<std::vector<ClassifiedStatement>> splitAndClassifySQL(std::string_view sql, bool mysql);

}  // namespace quenra::db
