#pragma once

// The tokens of a script, read by the rules of the engine that will run it:
//  - PostgreSQL: block comments nest; "..." names; '...' strings with doubled quotes, E'...'
//    strings with backslash escapes; dollar-quoted bodies ($$...$$, $tag$...$tag$, tags may hold
//    non-ASCII letters); "$" continues a word ("a$b$" is one name); $1 parameters.
//  - MySQL/MariaDB: block comments do not nest, and /*! ... */, /*!NNNNN ... */, /*M! ... */ and
//    /*M!NNNNNN ... */ hold code, not comments; "--" starts a comment only before a blank, a
//    control character or the end; "#" comments; '...' and "..." strings with backslash escapes;
//    `...` names; @variables; no dollar quoting; the client's DELIMITER command.
//  - SQLite: block comments do not nest; "..." `...` and [...] names; '...' strings; ?, :name,
//    @name and $name parameters.
// White space separates tokens, Unicode white space included; a format character such as U+FEFF
// is part of the word it touches and never part of its keyword (sqlKeyword).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "db/sql/dialect.h"

namespace quenra::db {

struct SQLToken {
  enum class Kind : uint8_t {
    Word,              // a keyword or an unquoted name
    QuotedName,        // "name", `name`, [name]
    String,            // a string literal or a dollar-quoted body
    Number,
    Parameter,         // $1, ?, :name, @name, $name (SQLite)
    Variable,          // MySQL @name, @'name', @@name
    Operator,          // any other symbol; ":=" and "::" are one token each
    Open,              // (
    Close,             // )
    Delimiter,         // what ends a statement: ";", or the delimiter a DELIMITER command chose
    Semicolon,         // a ";" while a DELIMITER command has chosen another delimiter
    DelimiterCommand,  // a whole DELIMITER line of the MySQL client
    Comment,
    CodeCommentOpen,   // the "/*!", "/*!NNNNN", "/*M!" or "/*M!NNNNNN" that opens MySQL code in a comment
    CodeCommentClose,  // its "*/"
  };
  Kind kind = Kind::Operator;
  // The script version of a CodeCommentOpen (50003 for "/*!50003"), 0 when it has none: MySQL
  // runs the code only when the server is at least that version.
  uint32_t version = 0;
  uint32_t begin = 0;
  uint32_t end = 0;

  std::string_view text(std::string_view script) const { return script.substr(begin, end - begin); }
  // Comments and the markers around MySQL's commented code are not code.
  bool isCode() const { return kind != Kind::Comment && kind != Kind::CodeCommentOpen && kind != Kind::CodeCommentClose; }
};

// All tokens of the script in order. Fails with a Validation error on a string, name, comment or
// dollar-quoted body left open, and on a DELIMITER command without a delimiter.
Result<std::vector<SQLToken>> lexSQL(std::string_view script, SQLDialect dialect);

// The keyword a Word spells (sqlKeyword of its text); empty for every other token.
std::string tokenKeyword(std::string_view script, const SQLToken& token);

// The dollar-quote delimiter starting at text[pos] ("$$", "$body$", "$é$"), or nothing when the
// "$" there does not open one (a "$1" placeholder, a "$" without a closing one).
std::optional<std::string_view> scanDollarTag(std::string_view text, size_t pos);

inline constexpr std::string_view kUnterminatedSQLMessage = "sql contains an unterminated string or comment";
inline constexpr std::string_view kNoExecutableSQLMessage =
    "the 'sql' parameter does not contain any executable statements";
inline constexpr std::string_view kDelimiterArgumentMessage =
    "DELIMITER must be followed by a 'delimiter' character or string";

}  // namespace quenra::db
