#pragma once

// Hiding passwords of connection strings before a text is shown to anyone.

#include <string>
#include <string_view>

namespace quenra::config {

// Replaces the password of every URL in the text by "***":
//  - "scheme://user:password@" becomes "scheme://user:***@", the password running up to the last
//    "@" of the text, so that a password holding "@", ":", "/", "?", "#", blanks or quotes is hidden
//    whole (an "@" later in the path or query widens the hidden part, never narrows it);
//  - "user:password@host" at the start of the text, a connection string without its scheme, becomes
//    "user:***@host";
//  - without any "@" after it, "scheme://user:text" whose text is not a port number becomes
//    "scheme://user:***" (a connection string whose host part was forgotten or cut off).
std::string redactPasswords(std::string_view text);

// Redacts a parser's reason about one connection string: redactPasswords, and, when the string's
// password holds characters that end the host part of a URL ("/", "?", "#"), every piece of that
// password that the parser may have read as a port, a path or a query value.
std::string redactMessage(std::string_view message, std::string_view connectionString);

}  // namespace quenra::config
