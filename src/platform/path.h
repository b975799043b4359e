#pragma once

#include <string>
#include <string_view>

namespace quenra::platform {

// The user's home directory, or the empty string when it cannot be determined.
std::string homeDir();

// "/" on POSIX, "\" on Windows.
char pathSeparator();

// Lexical clean-up of a path in the manner of Go's filepath.Clean: repeated separators collapse,
// "." elements go, ".." elements remove the element before them where there is one; "" becomes ".".
std::string cleanPath(std::string_view path);

// Joins two path pieces with the platform's separator and cleans the result.
std::string joinPath(std::string_view a, std::string_view b);

// The path without its last element, in the manner of Go's filepath.Dir: "/a/b" gives "/a", "/a"
// and "/" give "/", "a" gives "."; the result is cleaned. On Windows the volume ("C:\", "\\host\share")
// is never removed.
std::string dirName(std::string_view path);

// A path that is exactly "~" becomes the home directory; one that begins with "~/" becomes the home
// directory joined with the rest. Everything else ("~\x", "~user/x", relative and absolute paths) is
// returned unchanged, and so is every path when the home directory cannot be determined.
std::string expandTilde(std::string_view path);

}  // namespace quenra::platform
