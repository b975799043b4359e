#include "exec/enrich_path.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/path.h"

namespace quenra::exec {

void enrichPath() {
  std::string home = platform::homeDir();
  if (home.empty()) return;
  std::string current = platform::getEnv("PATH");
  std::vector<std::string> entries = platform::splitPathList(current);
  std::vector<std::string> kept;
  for (const std::string& dir : platform::knownBinDirs(home)) {
    if (std::find(entries.begin(), entries.end(), dir) != entries.end()) continue;
    if (std::find(kept.begin(), kept.end(), dir) != kept.end()) continue;
    if (platform::isDirectory(dir)) kept.push_back(dir);
  }
  if (kept.empty()) return;
  const char sep = platform::pathListSeparator();
  // An empty PATH stays without a leading separator: an empty entry would put the current
  // directory on the search path.
  std::string updated = current;
  for (const std::string& dir : kept) {
    if (!updated.empty()) updated += sep;
    updated += dir;
  }
  platform::setEnv("PATH", updated);
}

}  // namespace quenra::exec
