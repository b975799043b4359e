#pragma once

// Cutting a script into statements, and reading the words a statement begins with.
//
// The `mysql` flag switches on the two MySQL lexical rules: "#" starts a line comment, and a
// backslash escapes the next character inside a single-quoted string. Everything else (quotes,
// nested block comments, dollar quoting) applies to every engine alike.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace quenra::db {

// The statements of a script in order, each trimmed and without its terminating ";"; fragments
// holding only comments or white space are dropped. Fails with a Validation error when a quote,
// block comment or dollar-quoted body is left open, or when no statement remains.
Result<std::vector<std::string>> splitSQLStatements(std::string_view sql, bool mysql);

// The dollar-quote delimiter starting at text[pos] ("$$", "$body$"), or nothing when the "$"
// there does not open one (a "$1" placeholder, a "$" without a closing one).
std::optional<std::string_view> scanDollarTag(std::string_view text, size_t pos);

// The words of the statement after its leading comments and opening parentheses.
std::vector<std::string> leadingSQLFields(std::string_view statement, bool mysql);

// The first of those words upper-cased, or empty when there is none.
std::string leadingSQLKeyword(std::string_view statement, bool mysql);

// The statement from its first word on: leading comments and opening parentheses removed.
std::string_view skipLeadingSQLNoise(std::string_view statement, bool mysql);

inline constexpr std::string_view kUnterminatedSQLMessage = "sql contains an unterminated string or comment";
inline constexpr std::string_view kNoExecutableSQLMessage =
    "the 'sql' parameter does not contain any executable statements";

}  // namespace quenra::db
