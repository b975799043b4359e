#pragma once

// A coarse token stream of one statement, for the keyword classifier: it needs to see which
// words stand at which parenthesis depth, with strings, quoted names and comments out of the way.

#include <string>
#include <string_view>
#include <vector>

namespace quenra::db {

struct SQLToken {
  enum class Type { Word, Open, Close, Other };
  Type type = Type::Other;
  std::string word;  // upper-cased, for Word tokens only
  int depth = 0;     // parentheses open before this token
};

// Words are runs of letters, digits, "_", "$" and non-ASCII bytes; strings, quoted identifiers and
// dollar-quoted bodies become one Other token each, comments vanish. Follows the splitter's
// lexical rules, so an unterminated quote simply runs to the end.
std::vector<SQLToken> tokenizeSQL(std::string_view statement, bool mysql);

}  // namespace quenra::db
