#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/path.h"
#include "platform/path_lexical.h"
#include "platform/wide_windows.h"

namespace quenra::platform {

namespace {

bool isDriveLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The end of the element that starts at i.
size_t elementEnd(std::string_view path, size_t i) {
  while (i < path.size() && !isPathSeparator(path[i])) ++i;
  return i;
}

// "\\?\UNC\" or "\\.\UNC\" in any case and with either separator: a UNC path in device form.
bool isDeviceUnc(std::string_view path) {
  if (path.size() < 8 || !isPathSeparator(path[0]) || !isPathSeparator(path[1]) || (path[2] != '?' && path[2] != '.') ||
      !isPathSeparator(path[3]) || !isPathSeparator(path[7])) {
    return false;
  }
  std::string_view unc = path.substr(4, 3);
  return (unc[0] == 'U' || unc[0] == 'u') && (unc[1] == 'N' || unc[1] == 'n') && (unc[2] == 'C' || unc[2] == 'c');
}

// Length of the volume name at the start of path: "C:" (2); "\\host\share", "\\?\C:" or "\\.\device"
// (up to the end of the second element); "\\?\UNC\host\share" (up to the end of the share, so that
// ".." never climbs out of it); 0 when there is none.
size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isDriveLetter(path[0])) return 2;
  if (path.size() < 3 || !isPathSeparator(path[0]) || !isPathSeparator(path[1]) || isPathSeparator(path[2])) return 0;
  size_t i = isDeviceUnc(path) ? elementEnd(path, 8) : elementEnd(path, 2);  // host, or the device prefix
  if (i >= path.size()) return path.size();
  return elementEnd(path, i + 1);  // share, or the device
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
    if (volumeLength > 1 && isPathSeparator(original[0]) && isPathSeparator(original[1])) return volume;
    return volume + ".";
  }
  const bool rooted = isPathSeparator(path[0]);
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
  while (i > volumeLength && !isPathSeparator(path[i - 1])) --i;
  std::string dir = cleanPath(path.substr(volumeLength, i - volumeLength));
  std::string volume = toBackslashes(path.substr(0, volumeLength));
  if (dir == "." && volumeLength > 2) return volume;  // a UNC share without a path
  return volume + dir;
}

}  // namespace quenra::platform
