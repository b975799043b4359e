#pragma once

// Hiding passwords of connection strings before a text is shown to anyone.

#include <string>
#include <string_view>

namespace quenra::config {

// Replaces the password of every URL in the text by "***", in time linear in the text:
//  - "scheme://user:password@host" becomes "scheme://user:***@host"; the password runs to the last
//    "@" of the host part, so that it may hold "@" and ":", while an "@" later in the path or query
//    (a mailbox in a description) is left alone;
//  - a password holding "/", "?", "#", blanks or quotes, which cut the host part short, runs to the
//    next "@" instead (unless the text after the ":" reads as a port and that "@" is in the query);
//  - without any "@" after it, "scheme://user:text" whose text is not a port number becomes
//    "scheme://user:***" (a connection string whose host part was forgotten or cut off);
//  - mistyped prefixes ("//", "scheme:/", "scheme//") count like "scheme://", and "user:password@host"
//    at the start of the text, a connection string without its scheme, becomes "user:***@host".
std::string redactPasswords(std::string_view text);

// Redacts a parser's reason about one connection string: redactPasswords, and, when the string's
// password holds characters that end the host part of a URL ("/", "?", "#"), every piece of that
// password that the parser may have read as a port, a path or a query value.
std::string redactMessage(std::string_view message, std::string_view connectionString);

}  // namespace quenra::config
