#pragma once

// Environment variables and the executable search path.

#include <string>
#include <string_view>
#include <vector>

namespace quenra::platform {

// The value of a variable, empty when it is unset.
std::string getEnv(const std::string& name);
// Sets a variable for the rest of the process. Not safe while other threads read the environment:
// call it during start-up only.
void setEnv(const std::string& name, const std::string& value);

// ":" on POSIX, ";" on Windows.
char pathListSeparator();
// The entries of a search-path value by the platform's rules (Windows: double-quoted entries are
// unquoted). An empty value has no entries.
std::vector<std::string> splitPathList(std::string_view value);

// Directories where user-level tool installers put programs, in the order they are tried:
// POSIX ~/.local/bin and ~/.cargo/bin; Windows adds the WinGet links directory under LOCALAPPDATA and
// the scoop shims directory.
std::vector<std::string> knownBinDirs(const std::string& home);

bool isDirectory(const std::string& path);

}  // namespace quenra::platform
