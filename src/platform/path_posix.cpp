#include <cstdlib>

#include "platform/path.h"

namespace quenra::platform {

std::string homeDir() {
  // Like Go's os.UserHomeDir on Unix: $HOME only, so that an unset or empty HOME means "unknown".
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

char pathSeparator() { return '/'; }

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // out[0, dotdot) can no longer be removed by a "..": the root, or leading ".." elements.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      while (r < n && path[r] != '/') out += path[r++];
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace quenra::platform
