#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/path.h"
#include "platform/path_lexical.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of the volume name at the start of path: "C:" (2), or "\\host\share" / "\\.\device"
// (up to the end of the second element); 0 when there is none.
size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
  if (path.size() < 3 || !isSeparator(path[0]) || !isSeparator(path[1]) || isSeparator(path[2])) return 0;
  size_t i = 2;
  while (i < path.size() && !isSeparator(path[i])) ++i;  // host or device prefix ("." or "?")
  if (i >= path.size()) return path.size();
  ++i;
  while (i < path.size() && !isSeparator(path[i])) ++i;  // share
  return i;
}

std::string toBackslashes(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
}

}  // namespace

std::string homeDir() {
  // Like Go's os.UserHomeDir on Windows: %USERPROFILE%, read as UTF-16 so non-ASCII names survive.
  const wchar_t* profile = _wgetenv(L"USERPROFILE");
  return profile ? fromUtf16(profile) : std::string();
}

char pathSeparator() { return '\\'; }

std::string cleanPath(std::string_view original) {
  const size_t volumeLength = volumeNameLength(original);
  std::string volume = toBackslashes(original.substr(0, volumeLength));
  std::string_view path = original.substr(volumeLength);
  if (path.empty()) {
    // A bare UNC volume stays as it is; "C:" becomes "C:." and "" becomes ".".
    if (volumeLength > 1 && isSeparator(original[0]) && isSeparator(original[1])) return volume;
    return volume + ".";
  }
  const bool rooted = isSeparator(path[0]);
  std::string out = cleanElements(path, '\\');
  // A relative first element such as "a:b" would read as a drive once cleaned: keep it relative.
  if (volumeLength == 0 && !rooted && out.size() >= 2 && out[1] == ':' && isDriveLetter(out[0])) {
    out = ".\\" + out;
  }
  return volume + out;
}

std::string dirName(std::string_view path) {
  const size_t volumeLength = volumeNameLength(path);
  size_t i = path.size();
  while (i > volumeLength && !isSeparator(path[i - 1])) --i;
  std::string dir = cleanPath(path.substr(volumeLength, i - volumeLength));
  std::string volume = toBackslashes(path.substr(0, volumeLength));
  if (dir == "." && volumeLength > 2) return volume;  // a UNC share without a path
  return volume + dir;
}

}  // namespace quenra::platform
