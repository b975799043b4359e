/*
 * Implements the environment and search-path helpers on the C library's getenv, setenv and stat,
 * with colon-separated lists.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "platform/env.h"
#include "platform/path.h"

namespace quenra::platform {

std::string getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? std::string(value) : std::string();
}

void setEnv(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

char pathListSeparator() { return ':'; }

std::vector<std::string> splitPathList(std::string_view value) {
  std::vector<std::string> out;
  if (value.empty()) return out;
  while (true) {
    auto colon = value.find(':');
    // Without a colon, substr takes the whole rest. Empty entries are kept: "/bin::/usr" gives
    // "/bin", "" and "/usr".
    out.emplace_back(value.substr(0, colon));
    if (colon == std::string_view::npos) break;
    value.remove_prefix(colon + 1);
  }
  return out;
}

std::vector<std::string> knownBinDirs(const std::string& home) {
  return {joinPath(joinPath(home, ".local"), "bin"), joinPath(joinPath(home, ".cargo"), "bin")};
}

bool isDirectory(const std::string& path) {
  // stat follows links, so a link to a directory counts as one.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace quenra::platform
