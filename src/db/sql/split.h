#pragma once

// Cutting a script into statements where the engine (and its command-line client) cuts it:
//  - PostgreSQL, as psql: a ";" inside parentheses (CREATE RULE ... DO (...; ...)) or inside the
//    BEGIN ATOMIC ... END body of CREATE FUNCTION or CREATE PROCEDURE does not end the statement;
//  - MySQL/MariaDB, as their client: the delimiter chosen by the last DELIMITER line ends a
//    statement, and, while it is ";", so does a ";" outside the BEGIN ... END body of a stored
//    program (CREATE PROCEDURE, FUNCTION, TRIGGER, EVENT; BEGIN NOT ATOMIC ... END);
//  - SQLite, as sqlite3_complete: the body of CREATE TRIGGER ... BEGIN ... END stays whole.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sql/dialect.h"
#include "db/sql/lexer.h"

namespace quenra::db {

struct SQLStatement {
  std::string text;              // trimmed, without its delimiter; comments inside kept
  std::vector<SQLToken> tokens;  // its tokens, with offsets into text
  // Indexes of the ";" tokens that separate several statements in the text: where a DELIMITER
  // command chose another delimiter, a text between two delimiters may hold more than one.
  std::vector<size_t> partBreaks;
};

// The statements in script order. Fragments without code (only comments or white space) are
// dropped; a text that is MySQL code inside a comment (/*!40101 SET NAMES utf8 */) is code. Fails
// with a Validation error when a quote, comment or dollar-quoted body is left open, on a DELIMITER
// command without a delimiter, and when no statement remains.
Result<std::vector<SQLStatement>> splitSQLScript(std::string_view sql, SQLDialect dialect);

// The statements' texts alone.
Result<std::vector<std::string>> splitSQLStatements(std::string_view sql, SQLDialect dialect);

// Whether a token counts as code: comments, the markers around MySQL's commented code and words
// made only of format characters (a lone byte-order mark) do not.
bool isCodeToken(std::string_view text, const SQLToken& token);

}  // namespace quenra::db
