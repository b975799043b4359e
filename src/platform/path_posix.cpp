#include <cstdlib>

#include "platform/path.h"
#include "platform/path_lexical.h"

namespace quenra::platform {

std::string homeDir() {
  // Like Go's os.UserHomeDir on Unix: $HOME only, so that an unset or empty HOME means "unknown".
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

char pathSeparator() { return '/'; }

std::string cleanPath(std::string_view path) { return cleanElements(path, '/'); }

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

}  // namespace quenra::platform
