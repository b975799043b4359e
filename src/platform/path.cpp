#include "platform/path.h"

namespace quenra::platform {

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += pathSeparator();
  joined += b;
  return cleanPath(joined);
}

std::string expandTilde(std::string_view path) {
  // Only "~" and "~/" are expanded, on every platform: "~\x" and "~user" stay literal so that a
  // name which merely starts with a tilde is never redirected into the home directory.
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  std::string home = homeDir();
  if (home.empty()) return std::string(path);
  if (path == "~") return home;
  return joinPath(home, path.substr(2));
}

}  // namespace quenra::platform
