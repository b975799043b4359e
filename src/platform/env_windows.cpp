/*
 * Implements the environment and search-path helpers on the Win32 API. Names and values are UTF-8
 * strings outside and are converted to UTF-16 for each call, so non-ASCII paths survive.
 * knownBinDirs reads LOCALAPPDATA through getEnv.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/env.h"
#include "platform/path.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

std::string getEnv(const std::string& name) {
  std::wstring wname = toUtf16(name);
  DWORD size = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (size == 0) return "";
  // The first call's size includes the terminating null, the second call's result does not: for
  // "abc" size is 4 and got is 3, and the resize drops the null.
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wname.c_str(), value.data(), size);
  value.resize(got);
  return fromUtf16(value);
}

void setEnv(const std::string& name, const std::string& value) {
  // _wputenv_s updates the C runtime's copy and the process environment that children inherit.
  _wputenv_s(toUtf16(name).c_str(), toUtf16(value).c_str());
}

char pathListSeparator() { return ';'; }

std::vector<std::string> splitPathList(std::string_view value) {
  // Entries are separated by ';' outside double quotes; the quotes themselves are dropped.
  std::vector<std::string> out;
  if (value.empty()) return out;
  std::string current;
  bool quoted = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      out.push_back(std::move(current));
      // A moved-from string has no guaranteed content, so it is emptied before the next entry.
      current.clear();
    } else {
      current += c;
    }
  }
  // The last entry has no separator after it. As an example, a;"b;c" gives "a" and "b;c".
  out.push_back(std::move(current));
  return out;
}

std::vector<std::string> knownBinDirs(const std::string& home) {
  std::vector<std::string> dirs = {joinPath(joinPath(home, ".local"), "bin"), joinPath(joinPath(home, ".cargo"), "bin")};
  std::string localAppData = getEnv("LOCALAPPDATA");
  if (!localAppData.empty()) dirs.push_back(joinPath(joinPath(joinPath(localAppData, "Microsoft"), "WinGet"), "Links"));
  dirs.push_back(joinPath(joinPath(home, "scoop"), "shims"));
  return dirs;
}

bool isDirectory(const std::string& path) {
  DWORD attrs = GetFileAttributesW(toUtf16(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace quenra::platform
