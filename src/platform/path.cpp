#include "platform/path.h"

#include "platform/path_lexical.h"

namespace quenra::platform {

std::string cleanElements(std::string_view path, char separator) {
  auto isSeparator = [separator](char c) { return c == separator || c == '/'; };
  const bool rooted = !path.empty() && isSeparator(path[0]);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) can no longer be removed by a "..": the root, or leading ".." elements.
  size_t dotdot = 0;
  if (rooted) {
    out += separator;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != separator) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += separator;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += separator;
      while (r < n && !isSeparator(path[r])) out += path[r++];
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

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
