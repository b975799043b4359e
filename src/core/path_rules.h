#pragma once

#include <string_view>

namespace quenra {

// A path is absolute on POSIX when it begins with "/".
bool isAbsolutePathPosix(std::string_view path);
// On Windows: a drive letter, a colon and a slash or backslash ("C:\work", "C:/work"), or two slashes
// or backslashes (UNC and device paths). "/work" and "C:work" are not absolute.
bool isAbsolutePathWindows(std::string_view path);
// The rule of the platform this program was built for. Both rules are plain text tests, so both are
// available (and tested) everywhere.
bool isAbsolutePath(std::string_view path);

}  // namespace quenra
