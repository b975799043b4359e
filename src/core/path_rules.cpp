/*
 * Judges a path by its leading characters alone, without asking the file system.
 */
#include "core/path_rules.h"

namespace quenra {

namespace {
bool isSlash(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
}  // namespace

bool isAbsolutePathPosix(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool isAbsolutePathWindows(std::string_view path) {
  // The size test comes first to keep the indexing in bounds: "C:" has two characters, fails here,
  // and fails below because 'C' is no slash.
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == ':' && isSlash(path[2])) return true;
  return path.size() >= 2 && isSlash(path[0]) && isSlash(path[1]);
}

bool isAbsolutePath(std::string_view path) {
#ifdef _WIN32
  return isAbsolutePathWindows(path);
#else
  return isAbsolutePathPosix(path);
#endif
}

}  // namespace quenra
