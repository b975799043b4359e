#pragma once

// What the PostgreSQL grammar makes of one statement (libpg_query).

#include <optional>
#include <string_view>

namespace quenra::db {

struct ParsedSQLStatement {
  // "query", "mutation" or "ddl" when the statement's syntax-tree type decides its kind; empty for
  // every other type, and always empty when the text held several statements.
  std::string_view kind;
  // True when running the text changes data or schema: besides the mutation and ddl kinds this
  // covers EXPLAIN ANALYZE and PREPARE of such a statement, and text holding several statements of
  // which one does (text that the engine cuts differently from the splitter).
  bool changesData = false;
};

// The statement's reading by the PostgreSQL parser, or nothing when it does not parse into at
// least one statement. Safe to call from any number of threads at once.
std::optional<ParsedSQLStatement> parseSQLStatement(std::string_view statement);

}  // namespace quenra::db
